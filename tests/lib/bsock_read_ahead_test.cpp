// Tests of a connection that reads ahead: the same messages, signals, ends and failures as one that does not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/bsock.h"
#include "tests/lib/net_test_util.h"

using namespace nettest;

namespace {

// One item of a stream: a message body, or a signal when `sig` is set.
struct Item {
  std::string body;
  int32_t sig = 0;
};

std::string wire(const Item& it) { return it.sig ? header(it.sig) : frame(it.body); }

}  // namespace

// Bodies around the read-ahead and direct-read sizes, empty ones and signals
// come out whole and in order whether the writer cut them into bytes or sent
// them all at once; a close between messages then ends the connection cleanly.
TEST(BsockReadAhead, MessagesAndSignalsComeOutAsSent) {
  const std::vector<Item> items = {
      {"1 1"}, {"x"}, {""}, {"", NETSIG_EOD}, {pattern(16383)}, {pattern(16384)}, {"", NETSIG_HEARTBEAT},
      {pattern(65535)}, {pattern(65536)}, {pattern(65537)}, {pattern(200000)}, {"2 3"}, {"", NETSIG_EOD},
  };
  for (bool split : {true, false}) {
    SCOPED_TRACE(split ? "split writes" : "one write");
    auto [c, s] = tcp_pair();
    BSOCK* rd = wrap(s, "peer");
    bnet_set_read_ahead(rd);
    std::thread writer([&, c = c] {
      std::string all;
      for (const auto& it : items) all += wire(it);
      if (!split) return write_raw(c, all);
      for (size_t off = 0; off < all.size();) {
        size_t step = (off / 7) % 3 == 0 ? 1 : 5003;
        write_raw(c, all.substr(off, step));
        off += step;
      }
    });
    for (const auto& it : items) {
      int32_t n = bnet_recv(rd);
      if (it.sig) {
        ASSERT_EQ(n, BNET_SIGNAL);
        EXPECT_EQ(rd->msglen, it.sig);
      } else {
        ASSERT_EQ(n, static_cast<int32_t>(it.body.size()));
        EXPECT_EQ(std::string(rd->msg, rd->msglen), it.body);
        EXPECT_EQ(rd->msg[rd->msglen], '\0');
      }
    }
    writer.join();
    close(c);
    EXPECT_EQ(bnet_recv(rd), BNET_HARDEOF);
    EXPECT_FALSE(is_bnet_error(rd));
    bnet_close(rd);
  }
}

// A stream that ends inside a header or a body, behind whole messages read
// in the same read, gives those messages and then an error.
TEST(BsockReadAhead, StreamCutInsideAMessageFailsAfterTheWholeOnes) {
  const struct {
    const char* name;
    std::string tail;
  } cases[] = {
      {"inside a header", header(10).substr(0, 2)},
      {"inside a body", header(100) + "only ten b"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [c, s] = tcp_pair();
    BSOCK* rd = wrap(s, "peer");
    bnet_suppress_error_messages(rd, true);
    bnet_set_read_ahead(rd);
    write_raw(c, frame("first") + frame("second") + tc.tail);
    close(c);
    ASSERT_EQ(bnet_recv(rd), 5);
    ASSERT_EQ(bnet_recv(rd), 6);
    EXPECT_EQ(std::string(rd->msg), "second");
    EXPECT_EQ(bnet_recv(rd), BNET_ERROR);
    EXPECT_TRUE(is_bnet_error(rd));
    bnet_close(rd);
  }
}

// Messages already read ahead are not handed out once the connection was
// interrupted, as none would be from a shut-down socket.
TEST(BsockReadAhead, InterruptStopsBufferedMessages) {
  auto [c, s] = tcp_pair();
  BSOCK* rd = wrap(s, "peer");
  bnet_suppress_error_messages(rd, true);
  bnet_set_read_ahead(rd);
  write_raw(c, frame("one") + frame("two") + frame("three"));
  ASSERT_EQ(bnet_recv(rd), 3);
  bnet_interrupt(rd);
  EXPECT_LT(bnet_recv(rd), 0);
  EXPECT_TRUE(is_bnet_stop(rd));
  bnet_close(rd);
  close(c);
}
