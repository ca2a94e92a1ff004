// Tests of connection faults found in review: formatting a reply from the message just read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/bsock.h"
#include "tests/lib/net_test_util.h"

using namespace nettest;

// A reply built from the last message (an argument that points into msg) goes out intact,
// both when it fits the buffer and when the text is longer than the buffer holds.
TEST(ReviewBsock, FsendMayFormatTheMessageBufferIntoItself) {
  struct Case {
    std::string received;
    int copies;  // how many times the reply repeats the received text
  };
  const Case cases[] = {
      {"Hello Director\n", 2},
      {std::string(3000, 'q') + "\n", 3},  // reply far beyond the buffer's size
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.received.size());
    auto [c, s] = tcp_pair();
    BSOCK* in = wrap(s, "peer");
    BSOCK* back = wrap(c, "peer");
    write_raw(c, frame(tc.received));
    ASSERT_EQ(bnet_recv(in), static_cast<int32_t>(tc.received.size()));
    std::string want = "2000 OK ";
    for (int i = 0; i < tc.copies; i++) want += tc.received;
    if (tc.copies == 2) {
      ASSERT_TRUE(bnet_fsend(in, "2000 OK %s%s", in->msg, in->msg));
    } else {
      ASSERT_TRUE(bnet_fsend(in, "2000 OK %s%s%s", in->msg, in->msg, in->msg));
    }
    EXPECT_EQ(std::string(in->msg, in->msglen), want);
    ASSERT_EQ(bnet_recv(back), static_cast<int32_t>(want.size()));
    EXPECT_EQ(std::string(back->msg, back->msglen), want);
    bnet_close(in);
    bnet_close(back);
  }
}
