// WriteBootstrap files: the text of a job's bootstrap and its safe delivery to a file or a program.
#include "dird/bsr_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cats/cats_records.h"
#include "lib/berrno.h"
#include "lib/bpipe.h"
#include "lib/message.h"

// Builds a job's bootstrap text in memory, then delivers it in a separate step. The formatter only
// appends to a pool buffer, so the caller can join several texts before one delivery.
// write_bootstrap_text clears the open flag and picks one of three helpers: pipe, append or
// replace. Each helper returns false with the system's reason in errmsg, and sets the flag only
// when its opening step fails.
void format_bootstrap(POOLMEM*& out, const BSR_JOB_INFO& info, const VOL_PARAMS* vols, int count) {
  POOL_MEM line(PM_MESSAGE);
  Mmsg(line, "# %s - %s - %s%s\n", info.now_text, info.Job, info.level_name, info.since);
  pm_strcat(out, line.c_str());
  for (int i = 0; i < count; i++) {
    const VOL_PARAMS& v = vols[i];
    Mmsg(line,
         "Volume=\"%s\"\nMediaType=\"%s\"\nVolSessionId=%u\nVolSessionTime=%u\nVolFile=%u-%u\n"
         "VolBlock=%u-%u\nFileIndex=%d-%d\n",
         v.VolumeName, v.MediaType, info.VolSessionId, info.VolSessionTime, v.StartFile, v.EndFile,
         v.StartBlock, v.EndBlock, (int32_t)v.FirstIndex, (int32_t)v.LastIndex);
    pm_strcat(out, line.c_str());
  }
}

namespace {

// Loops because write may take only part of the text: if 4096 of 10000 bytes go out, the next pass
// sends the remaining 5904. A signal before any byte is written just repeats the call.
bool write_all(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text += n;
    len -= (size_t)n;
  }
  return true;
}

bool to_program(const char* prog, const char* text, POOLMEM*& errmsg, bool* open_failed) {
  BPIPE* bp = open_bpipe(prog, 0, "w");
  if (!bp) {
    berrno be;
    *open_failed = true;
    Mmsg(errmsg, "%s", be.bstrerror());
    return false;
  }
  bool ok = fputs(text, bp->wfd) >= 0;
  // Captures errno before close_bpipe can change it; used only when fputs failed.
  berrno wbe;
  int status = close_bpipe(bp);
  if (!ok) {
    Mmsg(errmsg, "%s", wbe.bstrerror());
    return false;
  }
  if (status != 0) {
    berrno be;
    Mmsg(errmsg, "%s", be.bstrerror(status));
    return false;
  }
  return true;
}

bool append_to_file(const char* path, const char* text, POOLMEM*& errmsg, bool* open_failed) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    berrno be;
    *open_failed = true;
    Mmsg(errmsg, "%s", be.bstrerror());
    return false;
  }
  bool ok = write_all(fd, text, strlen(text));
  berrno be;
  if (close(fd) != 0) ok = false;
  if (!ok) Mmsg(errmsg, "%s", be.bstrerror());
  return ok;
}

// Writes a temporary file beside `path`, syncs it and renames it into place.
bool replace_file(const char* path, const char* text, POOLMEM*& errmsg, bool* open_failed) {
  // The temporary name stays in the target's directory, hence on the same filesystem, which rename
  // needs. mkstemp overwrites the six X's in place.
  std::string tmp = std::string(path) + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    berrno be;
    *open_failed = true;
    Mmsg(errmsg, "%s", be.bstrerror());
    return false;
  }
  // mkstemp creates the file as 0600; this gives it the group read access that append_to_file asks
  // for.
  fchmod(fd, 0640);
  // Syncing before the rename keeps a crash from leaving the final name on incomplete data.
  bool ok = write_all(fd, text, strlen(text)) && fsync(fd) == 0;
  berrno be;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path) != 0) ok = false;
  if (!ok) {
    berrno rbe;
    Mmsg(errmsg, "%s", rbe.code() ? rbe.bstrerror() : be.bstrerror());
    unlink(tmp.c_str());
  }
  return ok;
}

}  // namespace

bool write_bootstrap_text(const char* where, bool replace, const char* text, POOLMEM*& errmsg,
                          bool* open_failed) {
  *open_failed = false;
  // A program destination ignores `replace`: "|cat -n" runs "cat -n" either way.
  if (where[0] == '|') return to_program(where + 1, text, errmsg, open_failed);
  return replace ? replace_file(where, text, errmsg, open_failed) : append_to_file(where, text, errmsg, open_failed);
}
