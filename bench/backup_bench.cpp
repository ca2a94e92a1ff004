// Benchmark: a tree of large files sent over a connection through the append data path onto a file volume, against tar of the same tree to the same folder in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/bsock.h"
#include "lib/jcr.h"
#include "stored/append.h"
#include "stored/block.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "stored/label.h"
#include "stored/record.h"
#include "stored/stored.h"
#include "stored/stored_conf.h"

namespace {

// Each iteration archives the same tree twice, first with tar and then through the append path,
// and adds up both times so the final counters compare totals. In the append run one thread plays
// the sending side of a socket pair while the calling thread receives and writes the volume. The
// device callbacks are process-wide, so they are installed before the first run and reset after
// the last. A run that fails returns a negative time, which ends the benchmark with an error.
constexpr int kFiles = 4;
constexpr size_t kFileBytes = 32u << 20;
constexpr size_t kChunk = 65536;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// These three ignore their arguments and report success, so requests the write path makes through
// DEV_CALLBACKS are granted without a Director answering.
bool ok_jobmedia(DCR*) { return true; }
bool ok_update(DCR*, bool) { return true; }
bool ok_get(DCR*, int) { return true; }

bool attr_sink(DCR*, DEV_RECORD*, void*) { return true; }

// The File daemon side: each file's attributes, then its data in 64 KiB messages.
void send_tree(BSOCK* fd, const std::vector<std::string>& files) {
  // Nothing is sent until the receiving side has spoken, so this must run in a thread beside
  // append_data_stream.
  bnet_recv(fd);  // "3000 OK data"
  std::vector<char> buf(kChunk);
  int32_t fi = 0;
  for (const auto& f : files) {
    fi++;
    bnet_fsend(fd, "%d 1", fi);
    bnet_fsend(fd, "%d 3 %s", fi, f.c_str());
    bnet_sig(fd, NETSIG_EOD);
    bnet_fsend(fd, "%d 2", fi);
    int in = open(f.c_str(), O_RDONLY);
    ssize_t n;
    while ((n = read(in, buf.data(), buf.size())) > 0) {
      // Growing the buffer may move it, so the returned pointer has to replace fd->msg before the
      // copy.
      fd->msg = check_pool_memory_size(fd->msg, (int32_t)n + 1);
      memcpy(fd->msg, buf.data(), (size_t)n);
      fd->msglen = (int32_t)n;
      bnet_send(fd);
    }
    close(in);
    bnet_sig(fd, NETSIG_EOD);
  }
  // Each stream ends with one EOD; this extra one arrives where the next file's header would be
  // and ends the whole session.
  bnet_sig(fd, NETSIG_EOD);
}

double run_append(const std::string& dir, const std::vector<std::string>& files) {
  static char name[] = "BenchStorage";
  static char media[] = "File";
  DEVRES res{};
  // res only borrows these strings, and the device is built from res, so dir and res must stay
  // alive until dev->term() below.
  res.hdr.name = name;
  res.archive_device = const_cast<char*>(dir.c_str());
  res.media_type = media;
  res.device_type = DEV_TYPE_FILE;
  res.capabilities = CAP_LABEL;
  res.label_type = LABEL_NATIVE;
  res.max_rewind_wait = 5;
  res.max_open_wait = 5;
  DEVICE* dev = init_dev(nullptr, &res);
  SD_JCR* jcr = new_jcr<SD_JCR>(nullptr);
  jcr->JobId = 1;
  bstrncpy(jcr->Job, "Bench.2026-12-21_00.00.00_01", sizeof(jcr->Job));
  jcr->JobType = 'B';
  jcr->JobLevel = 'F';
  DCR dcr;
  dcr.jcr = jcr;
  dcr.dev = dev;
  dcr.device = &res;
  dcr.block = new_block(dev);
  dcr.rec = new_record();
  bstrncpy(dcr.pool_name, "Default", sizeof(dcr.pool_name));
  bstrncpy(dcr.pool_type, "Backup", sizeof(dcr.pool_type));
  // Stays negative unless every step below succeeds; the caller takes any value of zero or less as
  // a failed run.
  double secs = -1;
  if (write_new_volume_label_to_dev(&dcr, "BenchVol", "Default", false, false)) {
    dev->close();
    bstrncpy(dcr.VolumeName, "BenchVol", sizeof(dcr.VolumeName));
    // The order matters and && keeps it: open the labelled volume again, check its label, then go
    // to the end of the data so that the session is added behind the label.
    if (dev->open(&dcr, OPEN_READ_WRITE) >= 0 && read_dev_volume_label(&dcr) == VOL_OK && dev->eod(&dcr)) {
      dev->set_state(ST_APPEND);
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      BSOCK* sd = init_bsock(jcr, sv[0], "client", "localhost", 0, nullptr, 0);
      BSOCK* fd = init_bsock(nullptr, sv[1], "Storage daemon", "localhost", 0, nullptr, 0);
      bnet_set_buffer_size(sd, 65536, BNET_SETBUF_READ);
      // Labelling, opening and connecting are done by now, so only the transfer, the session end
      // and the fsync are timed.
      double t0 = now_seconds();
      std::thread fdt(send_tree, fd, std::cref(files));
      bool ok = append_data_stream(jcr, &dcr, sd, true, attr_sink, nullptr) && append_end_session_label(jcr, &dcr);
      fdt.join();
      // The tar command ends with a sync as well, so both times include getting the data to disk.
      fsync(dev->fd);
      if (ok) secs = now_seconds() - t0;
      bnet_close(fd);
      bnet_close(sd);
    }
  }
  dev->close();
  // Removing the volume lets the next iteration label a new one under the same name.
  unlink((dir + "/BenchVol").c_str());
  free_record(dcr.rec);
  free_block(dcr.block);
  dev->term();
  b_free_jcr(jcr);
  return secs;
}

double run_tar(const std::string& dir) {
  // The && makes a failed tar fail the whole command, and -C keeps the stored names relative to
  // dir.
  std::string cmd = "tar cf " + dir + "/out.tar -C " + dir + " tree && sync -f " + dir + "/out.tar";
  double t0 = now_seconds();
  if (system(cmd.c_str()) != 0) return -1;
  double s = now_seconds() - t0;
  unlink((dir + "/out.tar").c_str());
  return s;
}

void BM_AppendLargeFilesVsTar(benchmark::State& state) {
  char tmpl[] = "./backup-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string dir = tmpl;
  DEV_CALLBACKS cb{};
  cb.dir_create_jobmedia_record = ok_jobmedia;
  cb.dir_update_volume_info = ok_update;
  cb.dir_get_volume_info = ok_get;
  reset_dev_callbacks();
  set_dev_callbacks(cb);
  std::string tree = dir + "/tree";
  mkdir(tree.c_str(), 0755);
  std::vector<std::string> files;
  std::vector<char> data(kFileBytes);
  // Fills the buffer with varied bytes instead of zeros, outside the timed part. For i = 1 the
  // product shifted right by 13 is 324027, whose low byte is 187. All files get this same content.
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 2654435761u >> 13);
  for (int i = 0; i < kFiles; i++) {
    files.push_back(tree + "/file" + std::to_string(i));
    FILE* f = fopen(files.back().c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  double ours = 0, tar = 0;
  for (auto _ : state) {
    double t = run_tar(dir);
    double o = run_append(dir, files);
    if (t <= 0 || o <= 0) {
      state.SkipWithError("a run failed");
      break;
    }
    tar += t;
    ours += o;
    // Only the append time is reported as the iteration time; tar's shows up in the counters
    // alone.
    state.SetIterationTime(o);
  }
  // In units of a million bytes: 4 files of 33554432 bytes over 3 iterations give about 402.7.
  double mb = (double)kFiles * kFileBytes * (double)state.iterations() / 1e6;
  if (ours > 0 && tar > 0) {
    state.counters["MB_per_s"] = mb / ours;
    state.counters["tar_MB_per_s"] = mb / tar;
    // Above 1 means the append path was faster: 0.6 s for tar against 0.5 s here gives 1.2.
    state.counters["ratio_vs_tar"] = tar / ours;
  }
  reset_dev_callbacks();
  std::string rm = "rm -rf " + dir;
  (void)system(rm.c_str());
}

}  // namespace

BENCHMARK(BM_AppendLargeFilesVsTar)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
