// Fuzz target: arbitrary bytes from a peer through message framing and the CRAM-MD5 responder.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "lib/bsock.h"
#include "lib/cram_md5.h"

namespace {

// A connection whose peer sent exactly these bytes and then closed.
BSOCK* peer_sent(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
  // Small enough to sit in the socket buffer without a reader.
  if (size > 32768) size = 32768;
  size_t off = 0;
  while (off < size) {
    ssize_t w = write(sv[1], data + off, size - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  close(sv[1]);
  BSOCK* bs = init_bsock(nullptr, sv[0], "fuzz", "fuzz", 0, nullptr, 0);
  bnet_suppress_error_messages(bs, true);
  return bs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (BSOCK* bs = peer_sent(data, size)) {
    int guard = 0;
    while (bnet_recv(bs) >= BNET_SIGNAL && ++guard < 100000) {
    }
    bnet_close(bs);
  }
  if (BSOCK* bs = peer_sent(data, size)) {
    int need = -1;
    bool compatible = false;
    // The answer goes to a closed peer; only the parsing of the challenge matters.
    cram_md5_respond(bs, "5ebe2294ecd0e0f08eab7690d2a6ee69", &need, &compatible);
    bnet_close(bs);
  }
  return 0;
}
