// Error texts: errno values and the exit statuses of external programs.
#ifndef WYVORN_LIB_BERRNO_H
#define WYVORN_LIB_BERRNO_H

#include "lib/mem_pool.h"

// Exit statuses of close_bpipe and run_program* (lib/bpipe.h): 0 when the
// child exited with 0; otherwise one of these bits with the detail in the
// low bits, or, when the child could not be started, the errno value alone.
constexpr int b_errno_exit = 1 << 28;     // low bits: the child's exit code
constexpr int b_errno_signal = 1 << 27;   // low bits: the signal that ended it
constexpr int b_errno_timeout = 1 << 26;  // it outlived its time limit and was killed

// Holds the text of one error for a scope:
//   berrno be;  ... Jmsg(jcr, M_ERROR, 0, "open: ERR=%s\n", be.bstrerror());
// Construct it right after the failing call: it captures errno then.
class berrno {
 public:
  berrno();
  ~berrno();
  berrno(const berrno&) = delete;
  berrno& operator=(const berrno&) = delete;

  // Text for the captured errno (or the one given to set_errno).
  const char* bstrerror();
  // Text for `status`: an errno value, or a program status as above
  // ("Child exited with code 3", "Child died from signal 9: Killed",
  // "Child exceeded its time limit and was killed"). Valid until the next
  // call or the end of the object.
  const char* bstrerror(int status);
  void set_errno(int errnum) { errnum_ = errnum; }
  int code() const { return errnum_; }

 private:
  int errnum_;
  POOLMEM* buf_;
};

#endif  // WYVORN_LIB_BERRNO_H
