// Message framing, signals and error state of one network connection.
#include "lib/bsock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "lib/compat_net.h"
#include "lib/message.h"
#include "lib/smartall.h"
#include "lib/tls.h"

namespace {

// A failure the job should hear about, unless the caller asked for silence.
void report(BSOCK* bs, const char* what) {
  if (bs->suppress_error_msgs) return;
  Qmsg(bs->jcr, MSG_ERROR, 0, "%s %s:%s:%d: ERR=%s\n", what, bs->who, bs->host, bs->port,
       bs->errmsg);
}

// A stream that failed inside a message cannot be resynchronised: it is shut down, so
// that the peer sees the end too (the descriptor stays open until bnet_close).
int32_t fail_read(BSOCK* bs, const char* what) {
  report(bs, what);
  shutdown(bs->fd, SHUT_RDWR);
  return BNET_ERROR;
}

// Size of the read-ahead buffer; reads of at least kDirectRead bytes go
// straight to their target.
constexpr size_t kReadAhead = 65536;
constexpr size_t kDirectRead = 16384;

// Reads exactly n bytes. Returns n, 0 when the stream ended before the first byte,
// a value between when it ended inside, or -1 on an error (errno kept).
ssize_t read_exact(BSOCK* bs, char* buf, size_t n) {
  size_t got = 0;
  if (bs->rpos < bs->rlen) {
    // An interrupted connection hands out nothing more, as a shut-down socket would.
    if (bs->timed_out) {
      errno = EINTR;
      return -1;
    }
    got = std::min(n, bs->rlen - bs->rpos);
    memcpy(buf, bs->rbuf + bs->rpos, got);
    bs->rpos += got;
  }
  while (got < n) {
    ssize_t r;
    if (bs->tls) {
      r = tls_bsock_read(bs, buf + got, n - got);
    } else if (bs->rbuf && n - got < kDirectRead) {
      r = recv(bs->fd, bs->rbuf, kReadAhead, 0);
      if (r > 0) {
        bs->rpos = std::min(n - got, static_cast<size_t>(r));
        bs->rlen = static_cast<size_t>(r);
        memcpy(buf + got, bs->rbuf, bs->rpos);
        got += bs->rpos;
        continue;
      }
    } else {
      r = recv(bs->fd, buf + got, n - got, MSG_WAITALL);
    }
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return static_cast<ssize_t>(got);
    if (errno == EINTR && !bs->timed_out) continue;
    return -1;
  }
  return static_cast<ssize_t>(got);
}

bool write_all_plain(BSOCK* bs, iovec* iov, int iovcnt) {
  while (iovcnt > 0) {
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = iovcnt;
    ssize_t w = sendmsg(bs->fd, &mh, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR && !bs->timed_out) continue;
      return false;
    }
    size_t left = static_cast<size_t>(w);
    while (iovcnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --iovcnt;
    }
    if (iovcnt > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// Frames of bnet_send_deferred are written once this many bytes wait.
constexpr size_t kDeferredFlush = 65536;

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Counts a failed write on the connection and reports it; errno is the write's.
void write_failed(BSOCK* bs) {
  int err = errno;
  bs->errors++;
  if (bs->timed_out) {
    bnet_set_error(bs, ETIMEDOUT, "Write interrupted (time-out or shutdown)");
  } else {
    bnet_set_error(bs, err, "%s", strerror(err));
  }
  report(bs, "Write error sending to");
}

// False, with the reason set, once the connection cannot be written.
bool writable_locked(BSOCK* bs) {
  if (bs->errors || bs->timed_out) {
    if (!bs->errmsg[0]) bnet_set_error(bs, EPIPE, "Connection is closed");
    return false;
  }
  return true;
}

// Writes the deferred frames (send lock held).
bool write_deferred_locked(BSOCK* bs) {
  iovec iov{bs->deferred.data(), bs->deferred.size()};
  bool ok = write_all_plain(bs, &iov, 1);
  if (ok) {
    bs->out_msg_no += bs->deferred_frames;
  } else {
    write_failed(bs);
  }
  bs->deferred.clear();
  bs->deferred_frames = 0;
  return ok;
}

// Writes one frame (header, then len body bytes) to the socket under the send lock, so
// that frames of several threads never interleave; deferred frames go first.
bool write_frame(BSOCK* bs, int32_t code, const char* body, int32_t len) {
  if (len < 0) len = 0;  // a signal has no body
  uint32_t hdr = htonl(static_cast<uint32_t>(code));
  std::lock_guard<std::mutex> guard(bs->send_lock);
  if (!writable_locked(bs)) return false;
  bool ok;
  if (bs->tls) {
    // One TLS write per frame: a separate 4-byte record would double the record count.
    // (Frames are never deferred on TLS.)
    size_t total = sizeof(hdr) + static_cast<size_t>(len);
    bs->tls_frame = check_pool_memory_size(bs->tls_frame, static_cast<int32_t>(total));
    memcpy(bs->tls_frame, &hdr, sizeof(hdr));
    if (len > 0) memcpy(bs->tls_frame + sizeof(hdr), body, static_cast<size_t>(len));
    ok = tls_bsock_write(bs, bs->tls_frame, total);
  } else {
    iovec iov[3];
    int n = 0;
    if (!bs->deferred.empty()) iov[n++] = {bs->deferred.data(), bs->deferred.size()};
    iov[n++] = {&hdr, sizeof(hdr)};
    if (len > 0) iov[n++] = {const_cast<char*>(body), static_cast<size_t>(len)};
    ok = write_all_plain(bs, iov, n);
    if (ok) bs->out_msg_no += bs->deferred_frames;
    bs->deferred.clear();
    bs->deferred_frames = 0;
  }
  if (!ok) {
    write_failed(bs);
    return false;
  }
  bs->out_msg_no++;
  return true;
}

bool spool_frame(BSOCK* bs) {
  uint32_t hdr = htonl(static_cast<uint32_t>(bs->msglen));
  if (fwrite(&hdr, sizeof(hdr), 1, bs->spool_fd) != 1 ||
      (bs->msglen > 0 &&
       fwrite(bs->msg, static_cast<size_t>(bs->msglen), 1, bs->spool_fd) != 1)) {
    // The connection itself is still sound: the job can still report its end on it.
    int err = errno;
    bnet_set_error(bs, err, "Error writing spool file: %s", strerror(err));
    Qmsg(bs->jcr, MSG_FATAL, 0, "Attribute spool write error. ERR=%s\n", bs->errmsg);
    return false;
  }
  bs->out_msg_no++;
  return true;
}

}  // namespace

BSOCK* init_bsock(JCR* jcr, int fd, const char* who, const char* host, int port,
                  const sockaddr* peer, socklen_t peer_len) {
  // A peer that vanishes must give a write error, not kill the daemon; OpenSSL writes
  // with plain write(), so the signal is ignored once for the process.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] { signal(SIGPIPE, SIG_IGN); });

  BSOCK* bs = new BSOCK;
  bs->fd = fd;
  bs->msg = get_pool_memory(PM_MESSAGE);
  bs->msg[0] = 0;
  bs->tls_frame = get_pool_memory(PM_MESSAGE);
  bs->who = bstrdup(who ? who : "");
  bs->host = bstrdup(host ? host : "");
  bs->port = port;
  bs->jcr = jcr;
  if (peer && peer_len > 0 && peer_len <= (socklen_t)sizeof(bs->peer_addr)) {
    memcpy(&bs->peer_addr, peer, peer_len);
    bs->peer_addr_len = peer_len;
  }
  return bs;
}

void bnet_close(BSOCK* bs) {
  if (!bs) return;
  bnet_flush(bs);
  if (bs->tls) {
    free_tls_connection(bs->tls, !bs->errors && !bs->timed_out);
    bs->tls = nullptr;
  }
  if (bs->fd >= 0) sock_close(bs->fd);
  free_pool_memory(bs->msg);
  free_pool_memory(bs->tls_frame);
  bfree(bs->rbuf);
  bfree(bs->who);
  bfree(bs->host);
  delete bs;
}

void bnet_linger_for_peer(BSOCK* bs, int max_ms) {
  if (!bs || bs->fd < 0 || bs->tls) return;
  bnet_flush(bs);
  if (shutdown(bs->fd, SHUT_WR) != 0) return;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  char sink[4096];
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= max_ms) return;
    struct pollfd p = {bs->fd, POLLIN, 0};
    int n = poll(&p, 1, (int)(max_ms - spent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ssize_t r = sock_read(bs->fd, sink, sizeof(sink));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;  // the peer closed (or the connection failed)
  }
}

int32_t bnet_recv(BSOCK* bs) {
  bs->msg[0] = 0;
  bs->msglen = 0;
  if (bs->errors || bs->terminated) {
    if (!bs->errmsg[0]) bnet_set_error(bs, ENOTCONN, "Connection is closed");
    return BNET_HARDEOF;
  }
  uint32_t hdr;
  ssize_t r = read_exact(bs, reinterpret_cast<char*>(&hdr), sizeof(hdr));
  if (r != static_cast<ssize_t>(sizeof(hdr))) {
    int err = errno;
    if (bs->timed_out) {
      bs->errors++;
      bnet_set_error(bs, ETIMEDOUT, "Read interrupted (time-out or shutdown)");
      return fail_read(bs, "Read error from");
    }
    if (r == 0) {
      // A close between messages is the ordinary end of a conversation.
      bs->terminated = true;
      bnet_set_error(bs, ENODATA, "Connection closed by peer");
      return BNET_HARDEOF;
    }
    bs->errors++;
    if (r < 0) {
      bnet_set_error(bs, err, "%s", strerror(err));
    } else {
      bnet_set_error(bs, ENODATA, "Connection closed inside a message header");
    }
    return fail_read(bs, "Read error from");
  }
  bs->read_seqno++;
  int32_t len = static_cast<int32_t>(ntohl(hdr));
  if (len < 0) {
    bs->msglen = len;
    if (len == NETSIG_TERMINATE) bs->terminated = true;
    return BNET_SIGNAL;
  }
  if (len > BNET_MAX_MSG_LEN) {
    // Refused before anything is allocated; the rest of the stream cannot be trusted.
    bs->errors++;
    bnet_set_error(bs, EMSGSIZE, "Message length %d exceeds the limit of %d", len, BNET_MAX_MSG_LEN);
    return fail_read(bs, "Message refused from");
  }
  if (len + 1 > sizeof_pool_memory(bs->msg)) {
    bs->msg = check_pool_memory_size(bs->msg, len + 1);
  }
  if (len > 0) {
    r = read_exact(bs, bs->msg, static_cast<size_t>(len));
    if (r != len) {
      int err = errno;
      bs->errors++;
      if (bs->timed_out) {
        bnet_set_error(bs, ETIMEDOUT, "Read interrupted (time-out or shutdown)");
      } else if (r < 0) {
        bnet_set_error(bs, err, "%s", strerror(err));
      } else {
        bnet_set_error(bs, ENODATA, "Connection closed after %zd of %d message bytes", r, len);
      }
      bs->msg[0] = 0;
      return fail_read(bs, "Read error from");
    }
  }
  bs->msg[len] = 0;
  bs->msglen = len;
  bs->in_msg_no++;
  return len;
}

int32_t bget_msg(BSOCK* bs) {
  for (;;) {
    int32_t n = bnet_recv(bs);
    if (n == BNET_SIGNAL && (bs->msglen == NETSIG_HEARTBEAT || bs->msglen == NETSIG_HB_RESPONSE)) {
      continue;
    }
    return n;
  }
}

bool bnet_send(BSOCK* bs) {
  if (bs->msglen > BNET_MAX_MSG_LEN) {
    bs->errors++;
    bnet_set_error(bs, EMSGSIZE, "Message length %d exceeds the limit of %d", bs->msglen,
              BNET_MAX_MSG_LEN);
    report(bs, "Refused to send to");
    return false;
  }
  if (bs->spool && bs->spool_fd && bs->msglen >= 0) return spool_frame(bs);
  return write_frame(bs, bs->msglen, bs->msg, bs->msglen);
}

bool bnet_send_deferred(BSOCK* bs) {
  if (bs->tls || bs->msglen < 0 || bs->msglen > BNET_MAX_MSG_LEN || (bs->spool && bs->spool_fd))
    return bnet_send(bs);
  uint32_t hdr = htonl(static_cast<uint32_t>(bs->msglen));
  std::lock_guard<std::mutex> guard(bs->send_lock);
  if (!writable_locked(bs)) return false;
  if (bs->deferred.empty()) bs->deferred_since_ms = monotonic_ms();
  bs->deferred.append(reinterpret_cast<const char*>(&hdr), sizeof(hdr));
  bs->deferred.append(bs->msg, static_cast<size_t>(bs->msglen));
  bs->deferred_frames++;
  return bs->deferred.size() < kDeferredFlush || write_deferred_locked(bs);
}

bool bnet_flush(BSOCK* bs, int max_age_ms) {
  std::lock_guard<std::mutex> guard(bs->send_lock);
  if (!writable_locked(bs)) return false;
  if (bs->deferred.empty()) return true;
  if (max_age_ms > 0 && monotonic_ms() - bs->deferred_since_ms < max_age_ms) return true;
  return write_deferred_locked(bs);
}

bool bnet_fsend(BSOCK* bs, const char* fmt, ...) {
  // An argument may point into msg itself (echoing the last message), so the text is
  // formatted into a scratch buffer of the same size that then replaces msg.
  POOLMEM* out = check_pool_memory_size(get_pool_memory(PM_MESSAGE), sizeof_pool_memory(bs->msg));
  va_list ap;
  va_start(ap, fmt);
  int32_t len = Mmsgv(out, fmt, ap);
  va_end(ap);
  free_pool_memory(bs->msg);
  bs->msg = out;
  bs->msglen = len;
  return bnet_send(bs);
}

bool bnet_sig(BSOCK* bs, int32_t signal) {
  if (signal >= 0) {
    bnet_set_error(bs, EINVAL, "Signal code %d is not negative", signal);
    return false;
  }
  return write_frame(bs, signal, nullptr, 0);
}

const char* bnet_strerror(BSOCK* bs) {
  return bs->errmsg;
}

void bnet_set_error(BSOCK* bs, int err, const char* fmt, ...) {
  std::lock_guard<std::mutex> guard(bs->err_lock);
  bs->b_errno = err;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(bs->errmsg, sizeof(bs->errmsg), fmt, ap);
  va_end(ap);
}

const char* bnet_sig_to_ascii(int32_t signal) {
  switch (signal) {
    case NETSIG_EOD: return "NETSIG_EOD";
    case NETSIG_EOD_POLL: return "NETSIG_EOD_POLL";
    case NETSIG_STATUS: return "NETSIG_STATUS";
    case NETSIG_TERMINATE: return "NETSIG_TERMINATE";
    case NETSIG_POLL: return "NETSIG_POLL";
    case NETSIG_HEARTBEAT: return "NETSIG_HEARTBEAT";
    case NETSIG_HB_RESPONSE: return "NETSIG_HB_RESPONSE";
    case NETSIG_PROMPT: return "NETSIG_PROMPT";
    case NETSIG_BTIME: return "NETSIG_BTIME";
    default: return "unknown";
  }
}

bool is_bnet_stop(BSOCK* bs) {
  return bs->errors || bs->terminated;
}

bool is_bnet_error(BSOCK* bs) {
  return bs->errors != 0;
}

void bnet_suppress_error_messages(BSOCK* bs, bool flag) {
  bs->suppress_error_msgs = flag;
}

bool bnet_set_buffer_size(BSOCK* bs, uint32_t size, int rw) {
  if (size == 0) size = 65536;
  if (size > static_cast<uint32_t>(BNET_MAX_MSG_LEN)) {
    bnet_set_error(bs, EINVAL, "Network buffer size %u exceeds the limit of %d", size,
              BNET_MAX_MSG_LEN);
    return false;
  }
  bs->msg = check_pool_memory_size(bs->msg, static_cast<int32_t>(size) + 1);
  // The kernel may refuse large buffers; smaller ones still work, only slower.
  auto set_opt = [bs](int opt, uint32_t want) {
    for (int v = static_cast<int>(want); v >= 4096; v /= 2) {
      if (setsockopt(bs->fd, SOL_SOCKET, opt, &v, sizeof(v)) == 0) return true;
    }
    int err = errno;
    bnet_set_error(bs, err, "Cannot set socket buffer size: %s", strerror(err));
    return false;
  };
  bool ok = true;
  if (rw & BNET_SETBUF_READ) ok = set_opt(SO_RCVBUF, size) && ok;
  if (rw & BNET_SETBUF_WRITE) ok = set_opt(SO_SNDBUF, size) && ok;
  return ok;
}

void bnet_set_read_ahead(BSOCK* bs) {
  if (bs->tls || bs->rbuf) return;
  bs->rbuf = static_cast<char*>(bmalloc(kReadAhead));
  bs->rpos = bs->rlen = 0;
}

void bnet_interrupt(BSOCK* bs) {
  bs->timed_out = true;
  bs->terminated = true;
  if (bs->fd >= 0) shutdown(bs->fd, SHUT_RDWR);
}

bool bnet_despool_to_bsock(BSOCK* bs, void (*update_size)(ssize_t size), ssize_t tsize) {
  FILE* fp = bs->spool_fd;
  if (!fp) {
    bnet_set_error(bs, EBADF, "No spool file");
    return false;
  }
  bool saved_spool = bs->spool;
  bs->spool = false;
  rewind(fp);
  ssize_t sent = 0;      // spool bytes sent so far
  ssize_t reported = 0;  // of those, already given to update_size
  uint32_t count = 0;
  bool ok = true;
  auto give_progress = [&](ssize_t upto) {
    if (upto > tsize) upto = tsize;
    if (update_size && upto > reported) update_size(upto - reported);
    if (upto > reported) reported = upto;
  };
  for (;;) {
    uint32_t hdr;
    size_t got = fread(&hdr, 1, sizeof(hdr), fp);
    if (got == 0 && feof(fp)) break;
    if (got != sizeof(hdr)) {
      ok = false;
      bnet_set_error(bs, EIO, "Spool file ends inside a record header");
      break;
    }
    int32_t len = static_cast<int32_t>(ntohl(hdr));
    if (len < 0 || len > BNET_MAX_MSG_LEN) {
      ok = false;
      bnet_set_error(bs, EIO, "Spool file record has a bad length %d", len);
      break;
    }
    if (len + 1 > sizeof_pool_memory(bs->msg)) bs->msg = check_pool_memory_size(bs->msg, len + 1);
    if (len > 0 && fread(bs->msg, 1, static_cast<size_t>(len), fp) != static_cast<size_t>(len)) {
      ok = false;
      bnet_set_error(bs, EIO, "Spool file ends inside a record of %d bytes", len);
      break;
    }
    bs->msg[len] = 0;
    bs->msglen = len;
    if (!bnet_send(bs)) {
      ok = false;
      break;
    }
    sent += static_cast<ssize_t>(sizeof(hdr)) + len;
    if ((++count & 0xFF) == 0) give_progress(sent);
  }
  if (!ok && bs->b_errno == EIO) {
    Qmsg(bs->jcr, MSG_FATAL, 0, "Error reading attribute spool file: %s\n", bs->errmsg);
  }
  give_progress(ok ? tsize : sent);
  bs->spool = saved_spool;
  return ok;
}
