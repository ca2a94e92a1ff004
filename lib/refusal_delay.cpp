// Late refusals: held sockets with their answers, served by one thread in deadline order.
#include "lib/refusal_delay.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "lib/bsock.h"
#include "lib/compat_net.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
  int fd;
  std::string frames;  // the reply and the signal, framed as on the wire
  Clock::time_point due;
};

// The held connections, in the order they came. Every delay is the same in practice,
// so the front is also the first due; a shorter one behind it waits for it.
struct Box {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Held> held;
  bool serving = false;
};

// Never destroyed: the detached thread may still run while the process exits.
Box& box() {
  static Box* b = new Box;
  return *b;
}

void answer(const Held& h) {
  // A fresh connection's send buffer holds a short answer; a peer that is gone or does
  // not read loses it.
  iovec iov{const_cast<char*>(h.frames.data()), h.frames.size()};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  ssize_t w = sendmsg(h.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)w;
  sock_close(h.fd);
}

void* serve(void*) {
  Box& b = box();
  std::unique_lock<std::mutex> lk(b.lock);
  for (;;) {
    if (b.held.empty()) {
      b.changed.wait(lk);
      continue;
    }
    if (Clock::now() < b.held.front().due) {
      b.changed.wait_until(lk, b.held.front().due);
      continue;
    }
    Held h = b.held.front();
    b.held.pop_front();
    lk.unlock();
    answer(h);
    lk.lock();
  }
}

void append_frame(std::string* out, int32_t len, const char* body) {
  uint32_t hdr = htonl(static_cast<uint32_t>(len));
  out->append(reinterpret_cast<const char*>(&hdr), sizeof(hdr));
  if (len > 0) out->append(body, static_cast<size_t>(len));
}

}  // namespace

bool bnet_refuse_later(BSOCK* bs, const char* reply, int32_t then_signal, int delay_ms) {
  if (bs->tls || bs->fd < 0) {
    bnet_fsend(bs, "%s", reply);
    if (then_signal) bnet_sig(bs, then_signal);
    return false;
  }
  bnet_flush(bs);
  Held h{bs->fd, std::string(), Clock::now() + std::chrono::milliseconds(delay_ms)};
  append_frame(&h.frames, static_cast<int32_t>(strlen(reply)), reply);
  if (then_signal) append_frame(&h.frames, then_signal, nullptr);
  // The socket is the held entry's now: the caller's object sends nothing more.
  bs->fd = -1;
  bs->suppress_error_msgs = true;
  bs->errors++;
  bnet_set_error(bs, EPIPE, "Connection handed over for a late refusal");
  Held early{-1, std::string(), Clock::time_point()};
  bool served_late = true;
  {
    Box& b = box();
    std::lock_guard<std::mutex> guard(b.lock);
    if (!b.serving) {
      pthread_t tid;
      b.serving = pthread_create(&tid, nullptr, serve, nullptr) == 0;
      if (b.serving) pthread_detach(tid);
    }
    if (!b.serving) {
      early = std::move(h);  // no thread to wait on: answered at once
      h.fd = -1;
      served_late = false;
    } else if (b.held.size() >= static_cast<size_t>(BNET_MAX_HELD_REFUSALS)) {
      early = b.held.front();
      b.held.pop_front();
    }
    if (h.fd >= 0) b.held.push_back(std::move(h));
    b.changed.notify_one();
  }
  if (early.fd >= 0) answer(early);
  return served_late;
}

int bnet_held_refusals() {
  Box& b = box();
  std::lock_guard<std::mutex> guard(b.lock);
  return static_cast<int>(b.held.size());
}
