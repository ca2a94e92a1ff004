// Test fixtures for device use.
#include "tests/stored/devuse_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "lib/alist.h"
#include "lib/jcr.h"
#include "lib/parse_conf.h"
#include "lib/smartall.h"
#include "stored/askdir.h"
#include "stored/dev_callbacks.h"
#include "stored/mount.h"
#include "stored/reserve.h"
#include "stored/stored_daemon.h"
#include "stored/vol_mgr.h"

// Answers a storage daemon's Director requests from an in-memory catalog and builds the devices,
// changers and connections that the tests run on. The environment's constructor wires the daemon's
// own hooks first and then lays the fake's request functions over them. Those are plain functions,
// so they find their catalog through `current`, and job threads reach the shared data under one
// mutex. Job messages take a separate path, through a hook into a process-wide list guarded by
// that same mutex.
FakeDirector* FakeDirector::current = nullptr;

namespace {

// The fake Director answers several job threads.
std::mutex& fake_mutex() {
  // Guards both the catalog and the captured messages. It is not recursive, so code holding it
  // must not deliver a job message on the same thread, as `capture_msg` takes it again.
  static std::mutex m;
  return m;
}

bool fd_get_volume_info(DCR* dcr, int) {
  FakeDirector* d = FakeDirector::current;
  std::lock_guard<std::mutex> guard(fake_mutex());
  auto it = d->volumes.find(dcr->VolumeName);
  if (it == d->volumes.end()) {
    Mmsg(dcr->jcr->errmsg, "Volume \"%s\" not found in catalog.\n", dcr->VolumeName);
    return false;
  }
  dcr->VolCatInfo = it->second;
  return true;
}

bool fd_update_volume_info(DCR* dcr, bool label) {
  FakeDirector* d = FakeDirector::current;
  std::lock_guard<std::mutex> guard(fake_mutex());
  VOL_CATALOG_INFO& info = dcr->dev->VolCatInfo;
  // The update names the volume the device's catalog values describe.
  std::string name = info.VolCatName[0] ? info.VolCatName : dcr->VolumeName;
  auto it = d->volumes.find(name);
  if (it == d->volumes.end()) return false;
  // Tested before the first copy, so a refused update leaves the catalog entry as it was and adds
  // nothing to `updates`.
  if (d->refuse_updates) {
    Mmsg(dcr->jcr->errmsg, "1991 Update Media error\n");
    return false;
  }
  it->second.InChanger = info.InChanger;
  it->second.VolCatBytes = info.VolCatBytes;
  it->second.VolCatBlocks = info.VolCatBlocks;
  it->second.VolCatFiles = info.VolCatFiles;
  it->second.VolCatJobs = info.VolCatJobs;
  // A label update forces the status to Append whatever the device holds: a volume in Recycle that
  // gets labelled is logged as "Row1 Append 0 1".
  bstrncpy(it->second.VolCatStatus, label ? "Append" : info.VolCatStatus, sizeof(it->second.VolCatStatus));
  d->updates.push_back(name + " " + it->second.VolCatStatus + " " + std::to_string(info.InChanger) + " " +
                       std::to_string(label));
  return true;
}

// Takes the CreateJobMedia request as the daemon puts it on the wire and
// names the volume by the MediaId the request carries.
bool fd_jobmedia(DCR* dcr) {
  FakeDirector* d = FakeDirector::current;
  std::lock_guard<std::mutex> guard(fake_mutex());
  // With nothing written there is no range to record, which counts as success. The flag is cleared
  // before the request is made, so a repeated call without new writes adds no record, even after a
  // refusal.
  if (!dcr->WroteVol) return true;
  dcr->WroteVol = false;
  POOLMEM* line = get_pool_memory(PM_MESSAGE);
  edit_jobmedia_request(dcr, line);
  std::string text = line;
  free_pool_memory(line);
  FakeDirector::JobMedia jm{};
  jm.JobId = dcr->jcr->JobId;
  char job[MAX_NAME_LENGTH];
  unsigned long long media_id = 0;
  int copy = 0, stripe = 0;
  // All ten fields must convert. EndFile comes before StartBlock on the wire, unlike in the
  // struct, so the arguments follow the format and not the declaration. `%127s` needs room for 128
  // characters in `job`.
  if (sscanf(text.c_str(),
             "CatReq Job=%127s CreateJobMedia  FirstIndex=%u LastIndex=%u StartFile=%u EndFile=%u  "
             "StartBlock=%u EndBlock=%u Copy=%d Strip=%d MediaId=%llu",
             job, &jm.FirstIndex, &jm.LastIndex, &jm.StartFile, &jm.EndFile, &jm.StartBlock, &jm.EndBlock, &copy,
             &stripe, &media_id) != 10) {
    ADD_FAILURE() << "bad CreateJobMedia request: " << text;
    return false;
  }
  jm.MediaId = media_id;
  for (auto& [name, info] : d->volumes) {
    if (info.MediaId == media_id) jm.volume = name;
  }
  d->jobmedia.push_back(jm);
  // The record is added first and then taken back, so the list never stays above the limit. With a
  // limit of 2 the third record makes the size 3 and is popped, and so is each later one; 0
  // refuses the first, -1 none.
  if (d->refuse_jobmedia_after >= 0 && (int)d->jobmedia.size() > d->refuse_jobmedia_after) {
    d->jobmedia.pop_back();
    Mmsg(dcr->jcr->errmsg, "1992 Create JobMedia record failed\n");
    return false;
  }
  return true;
}

bool fd_find_next_locked(DCR* dcr) {
  FakeDirector* d = FakeDirector::current;
  std::lock_guard<std::mutex> guard(fake_mutex());
  for (const std::string& name : d->appendable) {
    // The in-use check receives only the DCR, so the candidate's name has to be in it beforehand.
    bstrncpy(dcr->VolumeName, name.c_str(), sizeof(dcr->VolumeName));
    const char* status = d->volumes[name].VolCatStatus;
    if (strcmp(status, "Error") == 0 || (d->skip_full && strcmp(status, "Full") == 0)) continue;
    // As the daemon's own request does: a volume another device uses is
    // passed over, one taken is entered in the in-use list.
    if ((!dcr->any_volume && is_volume_in_use(dcr)) || !new_volume(dcr, name.c_str())) continue;
    dcr->VolCatInfo = d->volumes[name];
    return true;
  }
  // Clears the name that the last rejected candidate left behind.
  dcr->VolumeName[0] = 0;
  Mmsg(dcr->jcr->errmsg, "No appendable volume.\n");
  return false;
}

// The reservations lock first, as the daemon's request takes it: entering a
// volume takes it too, and the fake's own lock comes after it.
bool fd_find_next(DCR* dcr) {
  std::function<void()> hook;
  // Swapping the hook out before the call makes it run once and lets it install a successor. It
  // runs before either lock is taken, so it may use functions that take them.
  std::swap(hook, FakeDirector::current->on_find_next);
  if (hook) hook();
  lock_reservations();
  bool found = fd_find_next_locked(dcr);
  unlock_reservations();
  return found;
}

bool fd_ask_mount(DCR*) {
  // The answer is read after the hook has run, so the hook can still change `accept_ask_mount`.
  FakeDirector::current->ask_mount++;
  if (FakeDirector::current->on_ask_mount) FakeDirector::current->on_ask_mount();
  return FakeDirector::current->accept_ask_mount;
}

bool fd_ask_create(DCR*) { return false; }
bool fd_send_status(JCR*) { return true; }

// Callers hold `fake_mutex()`. The list outlives each JobMessages object and is not emptied
// between tests, so a test that wants only its own messages notes the size first.
std::vector<std::string>& captured() {
  static std::vector<std::string> v;
  return v;
}

void capture_msg(JCR*, const char*, int, utime_t, const char* msg) {
  std::lock_guard<std::mutex> guard(fake_mutex());
  captured().emplace_back(msg);
}

// The copy comes from `strdup`, so whoever owns `strings` must release it with `free`.
char* own(std::vector<char*>& strings, const std::string& text) {
  char* s = strdup(text.c_str());
  strings.push_back(s);
  return s;
}

}  // namespace

void FakeDirector::add(const std::string& name, const char* status, uint64_t bytes, int slot, bool in_changer) {
  VOL_CATALOG_INFO info{};
  bstrncpy(info.VolCatName, name.c_str(), sizeof(info.VolCatName));
  bstrncpy(info.VolCatStatus, status, sizeof(info.VolCatStatus));
  info.VolCatBytes = bytes;
  info.Slot = slot;
  info.InChanger = in_changer;
  info.VolCatMaxBytes = 0;
  auto it = volumes.find(name);
  // A name added again keeps its MediaId, so JobMedia records already made still match it. A new
  // name gets the size before insertion plus one: the third volume gets 3.
  info.MediaId = it != volumes.end() ? it->second.MediaId : volumes.size() + 1;
  volumes[name] = info;
}

void FakeDirector::install() {
  current = this;
  // Only the Director requests are the fake's: mounting, the in-use list and
  // every other hook stay as the daemon wires them.
  DEV_CALLBACKS cb = dev_callbacks();
  cb.dir_get_volume_info = fd_get_volume_info;
  cb.dir_update_volume_info = fd_update_volume_info;
  cb.dir_create_jobmedia_record = fd_jobmedia;
  set_dev_callbacks(cb);
  DEVUSE_DIR_REQUESTS req{fd_find_next, fd_ask_mount, fd_ask_create, fd_send_status};
  set_devuse_dir_requests(req);
}

DevUseEnv::DevUseEnv() {
  init_stored_config_tables();
  restore_config_resources(new_res_head());  // an empty registry the test fills
  init_reservations_lock();
  reset_dev_callbacks();
  reset_devuse_dir_requests();
  install_device_layer_hooks();
  // Must follow the resets and the device layer's hooks: `install()` copies the current table and
  // replaces three entries, and a later reset would drop them.
  director.install();
  mkdir(state_dir().c_str(), 0755);
}

DevUseEnv::~DevUseEnv() {
  // Devices end first, while the resources and changers they refer to still exist. A test that
  // terminates a device itself sets `res->dev` to null so that it is skipped here.
  for (auto& r : devres_) {
    if (r->res.dev) r->res.dev->term();
  }
  for (AUTOCHANGER_RES* c : changers_) {
    // The list does not own its members, so deleting it leaves the device resources alone.
    delete c->device;
    if (c->changer_lock_inited) pthread_mutex_destroy(&c->changer_lock);
    delete c;
  }
  for (auto& r : devres_) {
    if (r->res.changer_device) bfree(r->res.changer_device);
    if (r->res.changer_command) bfree(r->res.changer_command);
  }
  for (char* s : strings_) free(s);
  bfree(save_config_resources());
  free_volume_list();
  term_reservations_lock();
  reset_devuse_dir_requests();
  reset_dev_callbacks();
}

DEVRES* DevUseEnv::add_file_device(const std::string& name, const std::string& media, uint32_t caps) {
  std::string folder = dir.file(name);
  mkdir(folder.c_str(), 0755);
  auto r = std::make_unique<TestDevRes>(name, folder, DEV_TYPE_FILE, caps);
  r->media = media;
  // Points into the string held by the heap object, which stays put when the `unique_ptr` moves
  // into `devres_`. The device itself is not created here; the test sets `res->dev`.
  r->res.media_type = const_cast<char*>(r->media.c_str());
  DEVRES* res = &r->res;
  append_resource(SD_RES_DEVICE, &res->hdr);
  devres_.push_back(std::move(r));
  return res;
}

AUTOCHANGER_RES* DevUseEnv::add_changer(const std::string& name, const std::vector<DEVRES*>& members) {
  auto* c = new AUTOCHANGER_RES{};
  c->hdr.name = own(strings_, name);
  c->device = new alist(10, not_owned_by_alist);
  c->changer_device = own(strings_, "/dev/null");
  std::string cmd = std::string("/bin/sh ") + WYVORN_SOURCE_DIR + "/tests/fixtures/changer/changer.sh " +
                    state_dir() + " %o %S %a %d";
  c->changer_command = own(strings_, cmd);
  int drive = 0;
  for (DEVRES* d : members) {
    c->device->append(d);
    d->changer = c;
    // Drives are numbered from 0 in the order of `members`.
    d->drive_index = drive++;
    d->capabilities |= CAP_AUTOCHANGER;
    d->max_changer_wait = 5;
  }
  append_resource(SD_RES_AUTOCHANGER, &c->hdr);
  changers_.push_back(c);
  return c;
}

void DevUseEnv::put_state(const std::string& file, const std::string& text) const {
  // The temporary stream closes at the end of the statement, so the script sees the whole text at
  // once. Earlier content is replaced.
  std::ofstream(state_dir() + "/" + file) << text;
}

// A file that does not exist reads as an empty string.
std::string DevUseEnv::read_state(const std::string& file) const {
  std::ifstream in(state_dir() + "/" + file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

DirPair::DirPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
  dir = init_bsock(nullptr, sv[0], "Director", "localhost", 0, nullptr, 0);
  peer = init_bsock(nullptr, sv[1], "Storage daemon", "localhost", 0, nullptr, 0);
}

DirPair::~DirPair() {
  bnet_close(dir);
  bnet_close(peer);
}

void DirPair::send(const char* line) {
  // Sent through "%s" so that a percent sign in the line is not taken as a format code.
  bnet_fsend(peer, "%s", line);
}

void DirPair::signal(int32_t sig) { bnet_sig(peer, sig); }

std::vector<std::string> DirPair::read_all(int ms) {
  std::vector<std::string> out;
  for (;;) {
    pollfd p{peer->fd, POLLIN, 0};
    // The wait starts anew for each message, so the call can last longer than `ms`: with 100 and
    // three messages 80 ms apart it takes about 340 ms.
    if (poll(&p, 1, ms) <= 0) break;
    int32_t n = bnet_recv(peer);
    if (n == BNET_SIGNAL) {
      out.push_back("<sig " + std::to_string(peer->msglen) + ">");
    } else if (n >= 0) {
      out.emplace_back(peer->msg, n);
    } else {
      // A closed or failed connection ends the loop; `poll` would otherwise keep reporting it as
      // ready.
      break;
    }
  }
  return out;
}

JobMessages::JobMessages() {
  // Message types count from 1 and MSG_MAX is included.
  for (int t = 1; t <= MSG_MAX; t++) add_msg_dest(&msgs_, MD_DIRECTOR, t, "director", nullptr);
  set_director_msg_hook(capture_msg);
}

JobMessages::~JobMessages() {
  // The hook is process-wide, so ending one JobMessages stops the capture for any other still
  // alive.
  set_director_msg_hook(nullptr);
  free_msgs_res(&msgs_);
}

void JobMessages::attach(JCR* jcr) { init_msg(jcr, &msgs_); }

std::vector<std::string> JobMessages::all() const {
  // Returns a copy, so the caller can walk it while jobs add messages.
  std::lock_guard<std::mutex> guard(fake_mutex());
  return captured();
}

std::vector<std::string> JobMessages::containing(const std::string& part) const {
  std::vector<std::string> out;
  // `all()` takes and releases the mutex itself; holding it here as well would deadlock.
  for (const std::string& m : all()) {
    if (m.find(part) != std::string::npos) out.push_back(m);
  }
  return out;
}
