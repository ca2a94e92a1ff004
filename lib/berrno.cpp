// Error texts for errno values and external program statuses.
#include "lib/berrno.h"

#include <cerrno>
#include <cstring>

#include "lib/message.h"

// Turns an errno value or child status into text held in one pool buffer, which the destructor
// frees and each new text overwrites. errno is read before the buffer is requested, so the
// allocation can't disturb it.
berrno::berrno() : errnum_(errno), buf_(get_pool_memory(PM_EMSG)) { *buf_ = '\0'; }

berrno::~berrno() { free_pool_memory(buf_); }

const char* berrno::bstrerror() { return bstrerror(errnum_); }

const char* berrno::bstrerror(int status) {
  // Flag bits are tested before the errno lookup: b_errno_exit | 3 gives "Child exited with code
  // 3".
  if (status == 0) {
    Mmsg(buf_, "Child exited normally");
  } else if (status & b_errno_timeout) {
    Mmsg(buf_, "Child exceeded its time limit and was killed");
  } else if (status & b_errno_exit) {
    Mmsg(buf_, "Child exited with code %d", status & ~b_errno_exit);
  } else if (status & b_errno_signal) {
    int sig = status & ~b_errno_signal;
    const char* name = sigdescr_np(sig);
    Mmsg(buf_, "Child died from signal %d: %s", sig, name ? name : "unknown signal");
  } else {
    const char* name = strerrordesc_np(status);
    if (name) {
      Mmsg(buf_, "%s", name);
    } else {
      Mmsg(buf_, "Unknown error %d", status);
    }
  }
  return buf_;
}
