// Tests of deferred sends: frames wait in the connection, keep their order with every other send, and fail loudly.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/bsock.h"
#include "tests/lib/net_test_util.h"

using namespace nettest;

namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

void defer(BSOCK* bs, const std::string& body) {
  bs->msg = check_pool_memory_size(bs->msg, static_cast<int32_t>(body.size()) + 1);
  memcpy(bs->msg, body.data(), body.size());
  bs->msglen = static_cast<int32_t>(body.size());
  ASSERT_TRUE(bnet_send_deferred(bs));
}

}  // namespace

// Deferred frames stay put until something writes: a flush whose age has
// come, any other send of the connection (which goes after them), or a
// close. The bytes are then exactly the frames in the order they were sent.
TEST(BsockDeferred, FramesWaitThenGoOutInOrderBeforeOtherSends) {
  const struct {
    const char* name;
    bool (*write)(BSOCK*);
    std::string tail;  // what the writing call itself sends after the deferred frames
  } cases[] = {
      {"flush", [](BSOCK* b) { return bnet_flush(b); }, ""},
      {"flush of an old enough frame", [](BSOCK* b) { usleep(30000); return bnet_flush(b, 20); }, ""},
      {"formatted send", [](BSOCK* b) { return bnet_fsend(b, "3000 OK\n"); }, frame("3000 OK\n")},
      {"signal", [](BSOCK* b) { return bnet_sig(b, NETSIG_EOD); }, header(NETSIG_EOD)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [c, s] = tcp_pair();
    BSOCK* wr = wrap(c, "peer");
    defer(wr, "UpdCat one");
    defer(wr, "");
    defer(wr, std::string("two\0bytes", 9));
    ASSERT_TRUE(bnet_flush(wr, 60000));  // too young to go
    EXPECT_FALSE(readable(s));
    ASSERT_TRUE(tc.write(wr));
    const std::string want = frame("UpdCat one") + frame("") + frame(std::string("two\0bytes", 9)) + tc.tail;
    EXPECT_EQ(read_raw(s, want.size()), want);
    EXPECT_EQ(wr->out_msg_no, tc.tail.empty() ? 3u : 4u);
    EXPECT_FALSE(readable(s));
    bnet_close(wr);
    close(s);
  }
}

// Frames go out on their own once 64 KiB wait, and bnet_close writes the rest.
TEST(BsockDeferred, FullBufferAndCloseWrite) {
  auto [c, s] = tcp_pair();
  BSOCK* wr = wrap(c, "peer");
  const std::string body(1000, 'a');
  std::string want;
  while (!readable(s)) {
    ASSERT_LT(want.size(), 70000u);
    defer(wr, body);
    want += frame(body);
  }
  EXPECT_GE(want.size(), 65536u);
  defer(wr, "last");
  want += frame("last");
  bnet_close(wr);
  EXPECT_EQ(read_raw(s, want.size() + 1), want);
  close(s);
}

// A peer that is gone makes the flush fail and leaves the connection in
// error, so that no later deferred send pretends to work.
TEST(BsockDeferred, FlushToAClosedPeerFails) {
  auto [c, s] = tcp_pair();
  BSOCK* wr = wrap(c, "peer");
  bnet_suppress_error_messages(wr, true);
  close(s);
  usleep(20000);
  const std::string body(70000, 'b');  // past the threshold: the send itself writes
  bool ok = true;
  for (int i = 0; i < 50 && ok; i++) {
    wr->msg = check_pool_memory_size(wr->msg, static_cast<int32_t>(body.size()) + 1);
    memcpy(wr->msg, body.data(), body.size());
    wr->msglen = static_cast<int32_t>(body.size());
    ok = bnet_send_deferred(wr);
  }
  EXPECT_FALSE(ok);
  EXPECT_TRUE(is_bnet_error(wr));
  EXPECT_FALSE(bnet_flush(wr));
  wr->msglen = 1;
  EXPECT_FALSE(bnet_send_deferred(wr));
  bnet_close(wr);
}
