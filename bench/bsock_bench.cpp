// Benchmark: 64 KiB messages over loopback through BSOCK against a plain socket loop, plain and TLS.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/bsock.h"
#include "lib/tls.h"
#include "tests/lib/net_test_util.h"
#include "tests/lib/tls_test_ca.h"

namespace {

// Every measurement pushes the same number of equal messages one way through a connected socket
// pair, with a writer thread and the calling thread as reader. measure() runs a hand-written loop
// and then the BSOCK loop in each iteration, and report() turns the summed times into rates and a
// ratio. The TLS pair works the same way, but finishes its handshake before the clock starts and
// takes its certificates from a directory made on first use. Times run until the writer has been
// joined, so they cover both ends.
constexpr int kMsgSize = 65536;
constexpr int kMessages = 512;  // 32 MiB per measurement

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The baseline: the same framing written with writev and read with two recv calls.
double run_raw_plain() {
  auto [c, s] = nettest::tcp_pair();
  std::vector<char> body(kMsgSize, 'b');
  auto t0 = Clock::now();
  // c comes from a structured binding, so it is captured by an explicit copy; the other names are
  // taken by reference and outlive the thread, which is joined below.
  std::thread writer([&, c = c] {
    uint32_t hdr = htonl(kMsgSize);
    for (int i = 0; i < kMessages; i++) {
      // Built anew for each frame, because a short write changes the entries.
      iovec iov[2] = {{&hdr, 4}, {body.data(), body.size()}};
      size_t left = 4 + body.size();
      while (left > 0) {
        ssize_t w = writev(c, iov, 2);
        if (w <= 0) return;
        left -= static_cast<size_t>(w);
        // Loopback takes a whole frame almost always; finish a short write plainly.
        size_t off = 4 + body.size() - left;
        // Moves both entries past the bytes already sent. If 1000 of the 65540 bytes went out,
        // left is 64540 and off is 1000: the header entry becomes empty and the body resumes at
        // 996 with 64540 bytes to go.
        if (left > 0) {
          iov[0].iov_len = off < 4 ? 4 - off : 0;
          iov[0].iov_base = reinterpret_cast<char*>(&hdr) + (off < 4 ? off : 4);
          size_t boff = off > 4 ? off - 4 : 0;
          iov[1].iov_base = body.data() + boff;
          iov[1].iov_len = body.size() - boff;
        }
      }
    }
  });
  std::vector<char> in(kMsgSize + 1);
  for (int i = 0; i < kMessages; i++) {
    uint32_t hdr;
    // MSG_WAITALL blocks until all the bytes asked for are there, so a smaller count means the
    // connection ended or failed.
    if (recv(s, &hdr, 4, MSG_WAITALL) != 4) break;
    int32_t n = static_cast<int32_t>(ntohl(hdr));
    if (recv(s, in.data(), static_cast<size_t>(n), MSG_WAITALL) != n) break;
    benchmark::DoNotOptimize(in.data());
  }
  writer.join();
  double t = seconds_since(t0);
  close(c);
  close(s);
  return t;
}

double run_bsock(BSOCK* wr, BSOCK* rd) {
  // The message is filled once before the clock starts, so only sending and receiving are
  // measured.
  wr->msg = check_pool_memory_size(wr->msg, kMsgSize);
  memset(wr->msg, 'b', kMsgSize);
  auto t0 = Clock::now();
  std::thread writer([wr] {
    for (int i = 0; i < kMessages; i++) {
      wr->msglen = kMsgSize;
      if (!bnet_send(wr)) return;
    }
  });
  for (int i = 0; i < kMessages; i++) {
    // Anything but a full message, such as a signal or an error, ends the loop.
    if (bnet_recv(rd) != kMsgSize) break;
    benchmark::DoNotOptimize(rd->msg);
  }
  writer.join();
  return seconds_since(t0);
}

double run_bsock_plain() {
  auto [wr, rd] = nettest::bsock_pair();
  double t = run_bsock(wr, rd);
  bnet_close(wr);
  bnet_close(rd);
  return t;
}

void report(benchmark::State& state, double baseline, double measured) {
  double bytes = static_cast<double>(state.iterations()) * kMessages * kMsgSize;
  state.counters["baseline_MiBps"] = bytes / baseline / (1 << 20);
  state.counters["bsock_MiBps"] = bytes / measured / (1 << 20);
  // With 320 MiB moved in 0.16 s by the baseline and 0.2 s by BSOCK, the rates are 2000 and 1600
  // and the ratio is 0.8.
  state.counters["ratio"] = baseline / measured;  // throughput of BSOCK over the baseline
}

// Runs the baseline and the BSOCK loop once per iteration; the BSOCK time is reported.
void measure(benchmark::State& state, double (*baseline_run)(), double (*bsock_run)()) {
  // Summing over all iterations weights the ratio by time, instead of averaging one ratio per
  // iteration.
  double baseline = 0, measured = 0;
  for (auto _ : state) {
    baseline += baseline_run();
    double t = bsock_run();
    measured += t;
    state.SetIterationTime(t);
  }
  report(state, baseline, measured);
}

void BM_BsockPlain(benchmark::State& state) { measure(state, run_raw_plain, run_bsock_plain); }
// Iterations repeat until the reported BSOCK times add up to at least half a second; the
// baseline's time does not count towards that.
BENCHMARK(BM_BsockPlain)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

// TLS material for the TLS runs, made once.
struct Pki {
  std::string dir;
  Pki() {
    char tmpl[] = "/tmp/bsock_bench_XXXXXX";
    // mkdtemp writes the final name into tmpl, so the array must be writable.
    dir = mkdtemp(tmpl);
    tlstest::write_test_pki(dir, {{"server", "server", "IP:127.0.0.1"}, {"client", "client", nullptr}});
  }
  ~Pki() {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }
  std::string f(const char* n) const { return dir + "/" + n; }
};

const Pki& pki() {
  // Built at the first call, so a run of the plain benchmark alone makes no certificates; the
  // destructor removes the directory at program exit.
  static Pki p;
  return p;
}

// One function serves both roles: server only picks the certificate and key, as TLS_method()
// allows either side. The caller frees the context.
SSL_CTX* raw_ctx(bool server) {
  const Pki& p = pki();
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_load_verify_locations(ctx, p.f("ca.pem").c_str(), nullptr);
  std::string crt = p.f(server ? "server.crt" : "client.crt");
  std::string key = p.f(server ? "server.key" : "client.key");
  SSL_CTX_use_certificate_chain_file(ctx, crt.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// The TLS baseline: blocking OpenSSL calls with one write per frame.
double run_raw_tls() {
  auto [c, s] = nettest::tcp_pair();
  SSL_CTX* cctx = raw_ctx(false);
  SSL_CTX* sctx = raw_ctx(true);
  SSL* cs = SSL_new(cctx);
  SSL* ss = SSL_new(sctx);
  SSL_set_fd(cs, c);
  SSL_set_fd(ss, s);
  // Accept and connect each block waiting for the other's handshake messages, so they need
  // separate threads.
  std::thread hs([ss] { SSL_accept(ss); });
  SSL_connect(cs);
  hs.join();
  // Header and body share one buffer so that a frame goes out in a single write. A TLS record
  // carries at most 16384 bytes, so the 65540 bytes take five records, the last holding 4.
  std::vector<char> frame(4 + kMsgSize, 'b');
  uint32_t hdr = htonl(kMsgSize);
  memcpy(frame.data(), &hdr, 4);
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < kMessages; i++) {
      size_t done;
      // In OpenSSL's default mode a blocking write succeeds only once the whole buffer is written,
      // so done needs no check.
      if (SSL_write_ex(cs, frame.data(), frame.size(), &done) != 1) return;
    }
  });
  std::vector<char> in(kMsgSize + 1);
  // A read may return just the rest of one record, so this loops until n bytes are in. After the 4
  // header bytes, a body can arrive as 16380, three times 16384, and then 4.
  auto read_n = [&](char* p, size_t n) {
    while (n > 0) {
      size_t got;
      if (SSL_read_ex(ss, p, n, &got) != 1) return false;
      p += got;
      n -= got;
    }
    return true;
  };
  for (int i = 0; i < kMessages; i++) {
    uint32_t h;
    if (!read_n(reinterpret_cast<char*>(&h), 4)) break;
    if (!read_n(in.data(), ntohl(h))) break;
    benchmark::DoNotOptimize(in.data());
  }
  writer.join();
  double t = seconds_since(t0);
  SSL_free(cs);
  SSL_free(ss);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  // SSL_set_fd leaves ownership of the descriptors with the caller, so SSL_free does not close
  // them.
  close(c);
  close(s);
  return t;
}

double run_bsock_tls() {
  const Pki& p = pki();
  std::string ca = p.f("ca.pem");
  std::string scrt = p.f("server.crt"), skey = p.f("server.key");
  std::string ccrt = p.f("client.crt"), ckey = p.f("client.key");
  TLS_CONTEXT* sctx = new_tls_context(ca.c_str(), nullptr, scrt.c_str(), skey.c_str(), nullptr,
                                      nullptr, nullptr, true);
  TLS_CONTEXT* cctx = new_tls_context(ca.c_str(), nullptr, ccrt.c_str(), ckey.c_str(), nullptr,
                                      nullptr, nullptr, true);
  auto [wr, rd] = nettest::bsock_pair();
  bool sok = false;
  // The server side writes sok in this thread; it is read only after the join.
  std::thread hs([&, rd = rd] { sok = bnet_tls_server(sctx, rd, nullptr); });
  bool cok = bnet_tls_client(cctx, wr, nullptr);
  hs.join();
  // A failed handshake counts as a billion seconds, so the reported rate drops to almost nothing
  // instead of looking like a fast run.
  double t = cok && sok ? run_bsock(wr, rd) : 1e9;
  bnet_close(wr);
  bnet_close(rd);
  // The contexts are freed only after both connections that used them are closed.
  free_tls_context(sctx);
  free_tls_context(cctx);
  return t;
}

void BM_BsockTls(benchmark::State& state) { measure(state, run_raw_tls, run_bsock_tls); }
BENCHMARK(BM_BsockTls)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace
