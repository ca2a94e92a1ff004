// Fuzz target: the Storage daemon's Director command lines after the hello: job lines,
// "use storage=" with its device lines, label, relabel, mount, unmount, release,
// readlabel, autochanger, status, cancel, setdebug and bootstrap, on two file devices
// of a configuration of their own. The device layer's questions to the Director and
// their answers travel on the same session, so answers come from the same input.
//
// Input: lines, each one message of the Director (a line "<sig -N>" is that signal).
// Lines starting with "run" are dropped: that command waits for a File daemon.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_peer.h"
#include "lib/jcr.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "stored/autochanger.h"
#include "stored/dev.h"
#include "stored/dircmd.h"
#include "stored/job.h"
#include "stored/reserve.h"
#include "stored/sd_jcr.h"
#include "stored/stored_conf.h"
#include "stored/stored_daemon.h"

namespace {

void load_config() {
  const std::string dir = fuzz_peer::temp_dir("wyvorn-fuzz-sd");
  std::string devices;
  for (const char* name : {"FileStorage", "File-1"}) {
    const std::string vol = dir + "/" + name;
    mkdir(vol.c_str(), 0700);
    devices += std::string("Device {\n Name = ") + name + "\n Media Type = File\n Device Type = File\n" +
               " Archive Device = \"" + vol + "\"\n LabelMedia = yes\n Random Access = yes\n" +
               " AutomaticMount = yes\n RemovableMedia = no\n AlwaysOpen = no\n}\n";
  }
  const std::string conf =
      "Storage {\n Name = fuzz-sd\n WorkingDirectory = \"" + dir + "\"\n Pid Directory = \"" + dir +
      "\"\n Maximum Concurrent Jobs = 4\n}\n"
      "Director {\n Name = fuzz-dir\n Password = \"pw\"\n}\n" + devices +
      "Messages {\n Name = Standard\n append = \"" + dir + "/log\" = all\n}\n";
  const std::string path = fuzz_peer::write_text(dir + "/sd.conf", conf);
  init_msg(nullptr, nullptr);
  init_stored_config_tables();
  if (!parse_config(path.c_str(), nullptr, MSG_ERROR)) abort();
  this_storage = reinterpret_cast<STORAGE_RES*>(GetNextRes(SD_RES_STORAGE, nullptr));
  if (!this_storage || !init_autochangers()) abort();
  working_directory = this_storage->working_directory;  // where a trace file goes
  init_reservations_lock();
  install_device_layer_hooks();
  install_director_message_hook();
  for (RES* r = GetNextRes(SD_RES_DEVICE, nullptr); r; r = GetNextRes(SD_RES_DEVICE, r)) {
    if (!init_dev(nullptr, reinterpret_cast<DEVRES*>(r))) abort();
  }
  device_init_finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  load_config();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  for (std::string& l : fuzz_peer::lines_of(data, size, 100)) {
    if (l.compare(0, 3, "run") != 0) lines.push_back(l);
  }
  fuzz_peer::Peer peer(lines, true, "Director");
  STORED_JCR* jcr = new_jcr<STORED_JCR>(stored_free_jcr);
  jcr->director = reinterpret_cast<DIRECTOR_RES*>(GetNextRes(SD_RES_DIRECTOR, nullptr));
  BSOCK* bs = peer.daemon();
  jcr->dir_bsock = bs;
  bs->jcr = jcr;
  for (int i = 0; i < 200 && bnet_recv(bs) > 0; i++) {
    if (!do_director_command(jcr)) break;
  }
  // The job record closes its Director connection; the peer ends with it.
  b_free_jcr(jcr);
  peer.finish();
  // A "setdebug" line lasts for one input only.
  debug_level = 0;
  set_trace(0);
  return 0;
}
