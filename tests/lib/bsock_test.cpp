// Tests of message framing, signals, bad input, interruption and spool mode over loopback.
#include "lib/bsock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/lib/net_test_util.h"

using namespace nettest;

namespace {

}  // namespace

// Messages arrive whole however the bytes were cut into writes.
TEST(Bsock, FramesSplitAcrossWritesAndCoalescedInOneWrite) {
  auto [c, s] = tcp_pair();
  BSOCK* rd = wrap(s, "peer");
  const std::vector<std::string> bodies = {"Hello Director dir calling\n", "", "x",
                                           std::string("a\0b\0c", 5), pattern(65536),
                                           pattern(200000)};
  std::thread writer([&, c = c] {
    // First each message byte-group by byte-group (header split too), then all at once.
    for (const auto& b : bodies) {
      std::string f = frame(b);
      for (size_t off = 0; off < f.size();) {
        size_t step = off < 8 ? 1 : 4093;
        write_raw(c, f.substr(off, step));
        off += step;
      }
    }
    std::string all;
    for (const auto& b : bodies) all += frame(b);
    write_raw(c, all);
  });
  for (int round = 0; round < 2; round++) {
    for (const auto& b : bodies) {
      int32_t n = bnet_recv(rd);
      ASSERT_EQ(n, static_cast<int32_t>(b.size()));
      EXPECT_EQ(std::string(rd->msg, rd->msglen), b);
      EXPECT_EQ(rd->msg[rd->msglen], '\0');
    }
  }
  writer.join();
  EXPECT_EQ(rd->in_msg_no, 2 * bodies.size());
  close(c);
  EXPECT_EQ(bnet_recv(rd), BNET_HARDEOF);
  EXPECT_TRUE(is_bnet_stop(rd));
  EXPECT_FALSE(is_bnet_error(rd));
  bnet_close(rd);
}

// The bytes on the wire are exactly the shared framing.
TEST(Bsock, ByteExactFramingOfTextAndSignals) {
  auto [c, s] = tcp_pair();
  BSOCK* wr = wrap(c, "peer");
  ASSERT_TRUE(bnet_fsend(wr, "3000 OK Hello\n"));
  wr->msglen = NETSIG_EOD;  // bnet_send of a negative length sends that signal
  ASSERT_TRUE(bnet_send(wr));
  ASSERT_TRUE(bnet_sig(wr, NETSIG_TERMINATE));
  const std::string want("\x00\x00\x00\x0e" "3000 OK Hello\n" "\xff\xff\xff\xff" "\xff\xff\xff\xfc",
                         4 + 14 + 4 + 4);
  EXPECT_EQ(read_raw(s, want.size()), want);
  EXPECT_EQ(wr->out_msg_no, 3u);
  bnet_close(wr);
  close(s);
}

// Every signal arrives as BNET_SIGNAL with its code; bget_msg skips keep-alives.
TEST(Bsock, EverySignalIsDelivered) {
  auto [wr, rd] = bsock_pair();
  for (int32_t sig = NETSIG_EOD; sig >= NETSIG_BTIME; sig--) {
    ASSERT_TRUE(bnet_sig(wr, sig));
    ASSERT_EQ(bnet_recv(rd), BNET_SIGNAL) << sig;
    EXPECT_EQ(rd->msglen, sig);
    EXPECT_STRNE(bnet_sig_to_ascii(sig), "unknown");
    EXPECT_EQ(is_bnet_stop(rd), sig == NETSIG_TERMINATE) << sig;
    rd->terminated = false;
  }
  EXPECT_FALSE(bnet_sig(wr, 5));  // not a signal

  ASSERT_TRUE(bnet_sig(wr, NETSIG_HEARTBEAT));
  ASSERT_TRUE(bnet_sig(wr, NETSIG_HB_RESPONSE));
  ASSERT_TRUE(bnet_fsend(wr, "data"));
  ASSERT_TRUE(bnet_sig(wr, NETSIG_HEARTBEAT));
  ASSERT_TRUE(bnet_sig(wr, NETSIG_EOD));
  EXPECT_EQ(bget_msg(rd), 4);
  EXPECT_EQ(bget_msg(rd), BNET_SIGNAL);
  EXPECT_EQ(rd->msglen, NETSIG_EOD);
  bnet_close(wr);
  bnet_close(rd);
}

// Bad streams end with a clear error on that connection, never a hang or a large
// allocation.
TEST(Bsock, BadStreamsAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    int32_t result;
    bool error;
  };
  const std::vector<Case> cases = {
      {"length above the limit", header(BNET_MAX_MSG_LEN + 1), BNET_ERROR, true},
      {"huge length", header(0x7fffffff), BNET_ERROR, true},
      {"cut inside the header", std::string("\x00\x00", 2), BNET_ERROR, true},
      {"cut inside the body", header(100) + "only ten b", BNET_ERROR, true},
      {"closed between messages", "", BNET_HARDEOF, false},
  };
  for (const auto& tc : cases) {
    auto [c, s] = tcp_pair();
    BSOCK* rd = wrap(s, "peer");
    bnet_suppress_error_messages(rd, true);
    write_raw(c, tc.bytes);
    shutdown(c, SHUT_WR);
    EXPECT_EQ(bnet_recv(rd), tc.result) << tc.what;
    EXPECT_EQ(is_bnet_error(rd), tc.error) << tc.what;
    EXPECT_TRUE(is_bnet_stop(rd)) << tc.what;
    EXPECT_STRNE(bnet_strerror(rd), "") << tc.what;
    EXPECT_LT(sizeof_pool_memory(rd->msg), 1 << 20) << tc.what;
    // Nothing more is read from a failed connection.
    EXPECT_LT(bnet_recv(rd), 0) << tc.what;
    if (tc.error) {
      // The refusing side shut the connection: the writer sees the end.
      EXPECT_EQ(read_raw(c, 1), "") << tc.what;
    }
    close(c);
    bnet_close(rd);
  }
  // The limit itself is accepted.
  auto [wr, rd] = bsock_pair();
  std::thread t([wr = wr] {
    wr->msg = check_pool_memory_size(wr->msg, BNET_MAX_MSG_LEN);
    memset(wr->msg, 'z', BNET_MAX_MSG_LEN);
    wr->msglen = BNET_MAX_MSG_LEN;
    bnet_send(wr);
  });
  EXPECT_EQ(bnet_recv(rd), BNET_MAX_MSG_LEN);
  t.join();
  wr->msglen = BNET_MAX_MSG_LEN + 1;
  bnet_suppress_error_messages(wr, true);
  EXPECT_FALSE(bnet_send(wr));  // never sends what a peer must refuse
  bnet_close(wr);
  bnet_close(rd);
}

// A reader blocked in bnet_recv wakes when another thread shuts the connection down.
TEST(Bsock, InterruptWakesBlockedReader) {
  auto [wr, rd] = bsock_pair();
  bnet_suppress_error_messages(rd, true);
  std::atomic<int32_t> got{0};
  auto start = std::chrono::steady_clock::now();
  std::thread reader([&, rd = rd] { got = bnet_recv(rd); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bnet_interrupt(rd);
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_LT(got.load(), 0);
  EXPECT_TRUE(is_bnet_stop(rd));
  EXPECT_TRUE(rd->timed_out);
  bnet_close(wr);
  bnet_close(rd);
}

// Signals from other threads never cut into a message being sent.
TEST(Bsock, ConcurrentSendersKeepFramesWhole) {
  auto [wr, rd] = bsock_pair();
  const std::string body = pattern(300000);
  constexpr int kMessages = 40;
  constexpr int kBeats = 400;
  std::thread owner([&, wr = wr] {
    for (int i = 0; i < kMessages; i++) {
      wr->msg = check_pool_memory_size(wr->msg, body.size());
      memcpy(wr->msg, body.data(), body.size());
      wr->msglen = static_cast<int32_t>(body.size());
      ASSERT_TRUE(bnet_send(wr));
    }
  });
  std::thread beater([wr = wr] {
    for (int i = 0; i < kBeats; i++) ASSERT_TRUE(bnet_sig(wr, NETSIG_HEARTBEAT));
  });
  int messages = 0, beats = 0;
  while (messages < kMessages || beats < kBeats) {
    int32_t n = bnet_recv(rd);
    if (n == BNET_SIGNAL) {
      ASSERT_EQ(rd->msglen, NETSIG_HEARTBEAT);
      beats++;
    } else {
      ASSERT_EQ(n, static_cast<int32_t>(body.size()));
      ASSERT_EQ(memcmp(rd->msg, body.data(), body.size()), 0);
      messages++;
    }
  }
  owner.join();
  beater.join();
  bnet_close(wr);
  bnet_close(rd);
}

namespace {
ssize_t g_progress = 0;
void add_progress(ssize_t n) { g_progress += n; }
}  // namespace

// In spool mode messages go to the file; despooling sends them in order; signals stay live.
TEST(Bsock, SpoolAndDespool) {
  auto [wr, rd] = bsock_pair();
  FILE* fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  wr->spool_fd = fp;
  wr->spool = true;
  const std::vector<std::string> bodies = {"UpdCat Job=a FileAttributes x", "",
                                           std::string("\0\1\2", 3), pattern(70000)};
  for (const auto& b : bodies) {
    wr->msg = check_pool_memory_size(wr->msg, b.size() + 1);
    memcpy(wr->msg, b.data(), b.size());
    wr->msglen = static_cast<int32_t>(b.size());
    ASSERT_TRUE(bnet_send(wr));
  }
  ASSERT_TRUE(bnet_sig(wr, NETSIG_HEARTBEAT));  // straight to the peer
  ASSERT_EQ(bnet_recv(rd), BNET_SIGNAL);
  EXPECT_EQ(rd->msglen, NETSIG_HEARTBEAT);

  // The file holds wire frames.
  fflush(fp);
  long size = ftell(fp);
  std::string want;
  for (const auto& b : bodies) want += frame(b);
  ASSERT_EQ(size, static_cast<long>(want.size()));
  rewind(fp);
  std::string got(want.size(), '\0');
  ASSERT_EQ(fread(&got[0], 1, got.size(), fp), got.size());
  EXPECT_EQ(got, want);

  g_progress = 0;
  std::thread sender([&, wr = wr] { EXPECT_TRUE(bnet_despool_to_bsock(wr, add_progress, size)); });
  for (const auto& b : bodies) {
    ASSERT_EQ(bnet_recv(rd), static_cast<int32_t>(b.size()));
    EXPECT_EQ(std::string(rd->msg, rd->msglen), b);
  }
  sender.join();
  EXPECT_EQ(g_progress, size);
  EXPECT_TRUE(wr->spool);  // restored

  // A cut spool file is an error, not a partial success.
  ASSERT_EQ(ftruncate(fileno(fp), size - 10), 0);
  bnet_suppress_error_messages(wr, true);
  std::thread sender2([&, wr = wr] { EXPECT_FALSE(bnet_despool_to_bsock(wr, nullptr, size)); });
  for (size_t i = 0; i + 1 < bodies.size(); i++) ASSERT_GE(bnet_recv(rd), 0);
  sender2.join();
  fclose(fp);
  bnet_close(wr);
  bnet_close(rd);
}

// Buffer sizing grows the message buffer and refuses sizes above the message limit.
TEST(Bsock, SetBufferSize) {
  auto [wr, rd] = bsock_pair();
  EXPECT_TRUE(bnet_set_buffer_size(rd, 256 * 1024, BNET_SETBUF_WRITE));
  EXPECT_GE(sizeof_pool_memory(rd->msg), 256 * 1024);
  EXPECT_TRUE(bnet_set_buffer_size(rd, 0, BNET_SETBUF_RW));
  EXPECT_FALSE(bnet_set_buffer_size(rd, BNET_MAX_MSG_LEN + 1, BNET_SETBUF_READ));
  bnet_close(wr);
  bnet_close(rd);
}

// A side that refuses a request and ends the conversation while the peer is
// still writing the rest of it. A plain close with the rest unread resets
// the connection: the peer's next write fails, and a connection that failed
// a write reads nothing more, so the refusal is never read. Lingering for the
// peer keeps the conversation whole until the peer has read it.
TEST(Bsock, LastReplyOutlivesThePeersLateWritesOnlyWhenLingering) {
  for (bool linger : {false, true}) {
    SCOPED_TRACE(linger ? "lingering" : "plain close");
    auto [client, server] = bsock_pair();
    bnet_suppress_error_messages(client, true);
    ASSERT_TRUE(bnet_fsend(client, "use storage=x\n"));
    ASSERT_TRUE(bnet_fsend(client, "use device=y\n"));
    std::thread refuser([server = server, linger] {
      ASSERT_GT(bnet_recv(server), 0);  // only the first line is read
      bnet_fsend(server, "3913 refused\n");
      if (linger) bnet_linger_for_peer(server, 2000);
      bnet_close(server);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // refused, and closed unless lingering
    bnet_fsend(client, "use device=z\n");
    bnet_fsend(client, "use device=w\n");
    int32_t n = bnet_recv(client);
    if (linger) {
      ASSERT_GT(n, 0);
      EXPECT_STREQ(client->msg, "3913 refused\n");
      shutdown(client->fd, SHUT_WR);  // the peer ends its side: the lingering ends
    } else {
      EXPECT_LE(n, 0) << "the refusal survived a reset: this case shows nothing";
    }
    refuser.join();
    bnet_close(client);
  }
}
