// Start-up and shut-down of the Storage daemon.
#include "stored/stored_daemon.h"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "lib/address_conf.h"
#include "lib/berrno.h"
#include "lib/bnet_server.h"
#include "lib/bsock.h"
#include "lib/bsys.h"
#include "lib/config_ready.h"
#include "lib/daemon.h"
#include "lib/jcr.h"
#include "lib/mem_pool.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "lib/pidfile.h"
#include "lib/signals.h"
#include "lib/smartall.h"
#include "lib/tls.h"
#include "lib/version.h"
#include "lib/watchdog.h"
#include "stored/ansi_label.h"
#include "stored/askdir.h"
#include "stored/autochanger.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "stored/device_use.h"
#include "stored/dircmd.h"
#include "stored/dvd.h"
#include "stored/job.h"
#include "stored/label.h"
#include "stored/lock.h"
#include "stored/sd_jcr.h"
#include "stored/stored_conf.h"

STORAGE_RES* this_storage = nullptr;
uint32_t sd_session_time = 0;
std::atomic<bool> device_init_finished{false};
std::atomic<uint32_t> num_jobs_run{0};
// Never destroyed: the listener ends the queue after a stop, possibly while
// the shut-down thread runs the exit handlers.
workq_t& director_work_queue = *new workq_t;

namespace {

char* config_file_path = nullptr;
uint32_t session_id_counter = 0;
pthread_mutex_t session_id_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> terminating{false};
// The device initialisation thread was created.
std::atomic<bool> device_init_started{false};
// -t: the run only checks the configuration; it leaves the state and pid
// files of a running daemon alone.
bool config_test_only = false;

// Seconds shut-down waits for job threads after it woke them.
constexpr int TERMINATE_WAIT_SECS = 10;

const char usage_text[] =
    "        -c <file>   use <file> as configuration file\n"
    "        -dnn        set debug level to nn\n"
    "        -f          run in foreground (for debugging)\n"
    "        -g <group>  set groupid to group\n"
    "        -p          proceed despite I/O errors\n"
    "        -s          no signals (for debugging)\n"
    "        -t          test - read config and exit\n"
    "        -u <user>   userid to <user>\n"
    "        -v          verbose user messages\n"
    "        -?          print this message.\n"
    "\n";

[[noreturn]] void usage() {
  fprintf(stderr, "Version: %s (%s)\n\n", WYVORN_VERSION, WYVORN_RELEASE_DATE);
  fprintf(stderr, "Usage: stored [options] [-c config_file] [config_file]\n%s", usage_text);
  exit(1);
}

int first_port() { return this_storage ? get_first_port_host_order(this_storage->sd_addresses) : 0; }

// Resource checks; every fault is reported, the result says whether any was.
bool check_resources() {
  bool ok = true;
  const char* cf = config_file_path;
  this_storage = reinterpret_cast<STORAGE_RES*>(GetNextRes(SD_RES_STORAGE, nullptr));
  if (!this_storage) {
    Jmsg(nullptr, MSG_ERROR, 0, "No Storage resource defined in %s. Cannot continue.\n", cf);
    ok = false;
  } else if (GetNextRes(SD_RES_STORAGE, &this_storage->hdr)) {
    Jmsg(nullptr, MSG_ERROR, 0, "Only one Storage resource permitted in %s\n", cf);
    ok = false;
  }
  if (!GetNextRes(SD_RES_DIRECTOR, nullptr)) {
    Jmsg(nullptr, MSG_ERROR, 0, "No Director resource defined in %s. Cannot continue.\n", cf);
    ok = false;
  }
  if (!GetNextRes(SD_RES_DEVICE, nullptr)) {
    Jmsg(nullptr, MSG_ERROR, 0, "No Device resource defined in %s. Cannot continue.\n", cf);
    ok = false;
  }
  if (this_storage) {
    if (!this_storage->messages) {
      this_storage->messages = reinterpret_cast<MSGS*>(GetNextRes(SD_RES_MESSAGES, nullptr));
      if (!this_storage->messages) {
        Jmsg(nullptr, MSG_ERROR, 0, "No Messages resource defined in %s. Cannot continue.\n", cf);
        ok = false;
      }
    }
    if (!this_storage->working_directory) {
      Jmsg(nullptr, MSG_ERROR, 0, "No Working Directory defined in %s. Cannot continue.\n", cf);
      ok = false;
    }
  }
  return ok;
}

// The TLS checks of one resource; kind is "Storage" or "Director".
template <class R>
bool check_tls(R* res, const char* kind, bool config_ok) {
  const char* cf = config_file_path;
  if (res->tls_require) res->tls_enable = 1;
  if (!res->tls_enable) return true;
  bool ok = true;
  if (!res->tls_certificate) {
    Jmsg(nullptr, MSG_FATAL, 0, "\"TLS Certificate\" file not defined for %s \"%s\" in %s.\n",
         kind, res->hdr.name, cf);
    ok = false;
  }
  if (!res->tls_key) {
    Jmsg(nullptr, MSG_FATAL, 0, "\"TLS Key\" file not defined for %s \"%s\" in %s.\n", kind,
         res->hdr.name, cf);
    ok = false;
  }
  if (res->tls_verify_peer && !res->tls_ca_certificate_file && !res->tls_ca_certificate_dir) {
    Jmsg(nullptr, MSG_FATAL, 0,
         "Neither \"TLS CA Certificate\" or \"TLS CA Certificate Dir\" are defined for %s "
         "\"%s\" in %s. At least one CA certificate store is required when using \"TLS Verify "
         "Peer\".\n",
         kind, res->hdr.name, cf);
    return false;
  }
  if (ok && config_ok) {
    res->tls_context = new_tls_context(res->tls_ca_certificate_file, res->tls_ca_certificate_dir,
                                       res->tls_certificate, res->tls_key, nullptr, nullptr,
                                       res->tls_dh_file, res->tls_verify_peer != 0);
    if (!res->tls_context) {
      Jmsg(nullptr, MSG_FATAL, 0, "Failed to initialize TLS context for %s \"%s\" in %s.\n", kind,
           res->hdr.name, cf);
      ok = false;
    }
  }
  return ok;
}

// Removes this daemon's spool files left by an earlier run: the files of
// the working directory whose names begin with the daemon's name and end
// in ".spool". Failures are ignored.
void remove_stale_spool_files(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return;
  size_t name_len = strlen(my_name);
  const char suffix[] = ".spool";
  size_t suffix_len = sizeof(suffix) - 1;
  POOL_MEM path(PM_FNAME);
  while (dirent* e = readdir(d)) {
    size_t len = strlen(e->d_name);
    if (len < name_len + suffix_len) continue;
    if (strncmp(e->d_name, my_name, name_len) != 0) continue;
    if (strcmp(e->d_name + len - suffix_len, suffix) != 0) continue;
    Mmsg(path, "%s/%s", dir, e->d_name);
    unlink(path.c_str());
  }
  closedir(d);
}

void* device_initialization(void*) {
  LockRes();
  pthread_detach(pthread_self());
  STORED_JCR* jcr = new_jcr<STORED_JCR>(stored_free_jcr);
  jcr->JobType = JOBTYPE_SYSTEM;
  if (!jcr->fd_cond_inited) {
    Jmsg(jcr, MSG_ABORT, 0, "Unable to init job cond variable: ERR=%s\n", "pthread_cond_init");
  }
  for (RES* r = GetNextRes(SD_RES_DEVICE, nullptr); r; r = GetNextRes(SD_RES_DEVICE, r)) {
    DEVRES* device = reinterpret_cast<DEVRES*>(r);
    Dmsg(90, "calling init_dev %s\n", device->archive_device);
    DEVICE* dev = init_dev(nullptr, device);
    Dmsg(10, "SD init done %s\n", device->archive_device);
    if (!dev) {
      Jmsg(nullptr, MSG_ERROR, 0, "Could not initialize %s\n", device->archive_device);
      continue;
    }
    DCR* dcr = new_dcr(jcr, dev);
    jcr->dcr = dcr;
    if (!dcr) continue;
    if (dev->is_autochanger()) dev->loaded_slot = dev_callbacks().get_autochanger_loaded_slot(dcr);
    bool open_ok = true;
    if (device->capabilities & CAP_ALWAYSOPEN) {
      Dmsg(20, "calling first_open_device %s\n", dev->print_name);
      if (!first_open_device(dcr)) {
        Jmsg(nullptr, MSG_ERROR, 0, "Could not open device %s\n", dev->print_name);
        open_ok = false;
      }
    }
    if (open_ok && (device->capabilities & CAP_AUTOMOUNT) && dev->is_open()) {
      if (read_dev_volume_label(dcr) == VOL_OK) {
        dev->VolCatInfo = dcr->VolCatInfo;
      } else {
        Jmsg(nullptr, MSG_WARNING, 0, "Could not mount device %s\n", dev->print_name);
      }
    }
    free_dcr(dcr);
    jcr->dcr = nullptr;
  }
  b_free_jcr(jcr);
  device_init_finished = true;
  UnlockRes();
  return nullptr;
}

}  // namespace

void cancel_all_jobs() {
  // Every job is marked first, then each is woken: a job woken by another's
  // release (a device it waited for) already finds itself canceled.
  std::vector<std::pair<JCR*, int>> old_statuses;
  JCR* jcr;
  foreach_jcr(jcr) {
    old_statuses.emplace_back(jcr, jcr->JobStatus);
    if (jcr->JobId != 0) set_jcr_job_status(jcr, JOBSTAT_CANCELED);
  }
  endeach_jcr(jcr);
  foreach_jcr(jcr) {
    STORED_JCR* sjcr = stored_jcr(jcr);
    int old_status = jcr->JobStatus;
    for (const auto& [j, status] : old_statuses) {
      if (j == jcr) old_status = status;
    }
    if (sjcr) {
      sjcr->lock();
      if (sjcr->fd_cond_inited) pthread_cond_broadcast(&sjcr->fd_connected_cond);
      sjcr->unlock();
    }
    // A running job ends through its File daemon connection and then still
    // tells its Director; a job waiting for its File daemon was woken
    // above; any other session is woken out of its Director read.
    if (jcr->file_bsock) {
      Dmsg(100, "term_stored killing JobId=%d\n", (int)jcr->JobId);
      bnet_interrupt(jcr->file_bsock);
    } else if (jcr->dir_bsock && old_status != JOBSTAT_WAIT_FD) {
      bnet_interrupt(jcr->dir_bsock);
    }
    wake_canceled_job(jcr, false);
  }
  endeach_jcr(jcr);
}

namespace {

// Waits until no job or session record is left other than system records,
// or the time is up. True when all are gone.
bool wait_for_jobs(int secs) {
  for (int i = 0; i < secs * 10; i++) {
    int busy = 0;
    JCR* jcr;
    foreach_jcr(jcr) {
      if (jcr->JobType != JOBTYPE_SYSTEM) busy++;
    }
    endeach_jcr(jcr);
    if (busy == 0) return true;
    bmicrosleep(0, 100000);
  }
  return false;
}

// Tells the program hosting the daemon (the Windows service shell) that the
// configuration cannot be used, then ends the daemon with the same words.
[[noreturn]] void config_unusable() {
  char why[1200];
  snprintf(why, sizeof(why), "Please correct configuration file: %s", config_file_path);
  report_config_ready(false, why);
  Jmsg(nullptr, MSG_ERROR_EXIT, 0, "%s\n", why);
  exit(1);
}

}  // namespace

uint32_t newVolSessionId() {
  pthread_mutex_lock(&session_id_mutex);
  uint32_t id = ++session_id_counter;
  pthread_mutex_unlock(&session_id_mutex);
  return id;
}

void terminate_stored(int sig) {
  if (terminating.exchange(true)) exit(1);
  bool all_ended = true;
  if (sig != 0) {
    // No new connections while the jobs end.
    bnet_stop_thread_server(&director_work_queue);
    cancel_all_jobs();
    all_ended = wait_for_jobs(TERMINATE_WAIT_SECS);
    // The device initialisation holds the resources and uses the devices
    // for as long as a device takes to open (a drive may block for good):
    // neither is freed under it.
    if (device_init_started && !device_init_finished) all_ended = false;
  }
  POOLMEM* errmsg = get_pool_memory(PM_EMSG);
  if (!config_test_only && this_storage && this_storage->working_directory) {
    write_state_file(this_storage->working_directory, "wyvorn-sd", first_port(), errmsg);
  }
  if (!config_test_only && this_storage && this_storage->pid_directory) {
    delete_pid_file(this_storage->pid_directory, "wyvorn-sd", first_port());
  }
  free_pool_memory(errmsg);
  Dmsg(200, "In terminate_stored() sig=%d\n", sig);
  if (!all_ended) {
    // A job thread or the device initialisation that did not end may still
    // use its device and the configuration: leave both to the process exit.
    exit(sig);
  }
  for (RES* r = GetNextRes(SD_RES_DEVICE, nullptr); r; r = GetNextRes(SD_RES_DEVICE, r)) {
    DEVRES* device = reinterpret_cast<DEVRES*>(r);
    Dmsg(10, "Term device %s\n", device->archive_device);
    if (device->dev) {
      free_volume(device->dev);
      device->dev->term();
      device->dev = nullptr;
    } else {
      Dmsg(10, "No dev structure %s\n", device->archive_device);
    }
  }
  // Every job has ended and the state file holds the list of the ended ones.
  term_last_jobs_list();
  free(config_file_path);
  config_file_path = nullptr;
  free_config_resources();
  this_storage = nullptr;
  term_reservations_lock();
  term_msg();
  stop_watchdog();
  free_volume_list();
  close_memory_pool();
  sm_dump(false);
  exit(sig);
}

void install_device_layer_hooks() {
  // The device use hooks first: the Director request hooks keep what is
  // installed and add their own.
  install_device_use_hooks();
  install_director_request_hooks();
  install_ansi_label_hooks();
  install_dvd_hooks();
}

void WyvornMain(int argc, char* argv[]) {
  my_name_is(argc, argv, "wyvorn-sd");
  init_msg(nullptr, nullptr);
  daemon_start_time = time(nullptr);

  bool foreground = false, no_signals = false, test_config = false;
  const char* uid = nullptr;
  const char* gid = nullptr;
  int ch;
  while ((ch = getopt(argc, argv, "c:d:fg:pstu:v?")) != -1) {
    switch (ch) {
      case 'c':
        free(config_file_path);
        config_file_path = strdup(optarg);
        break;
      case 'd':
        debug_level = atoi(optarg);
        if (debug_level <= 0) debug_level = 1;
        break;
      case 'f': foreground = true; break;
      case 'g': gid = optarg; break;
      case 'p': proceed_on_errors = true; break;
      case 's': no_signals = true; break;
      case 't': test_config = true; break;
      case 'u': uid = optarg; break;
      case 'v': verbose++; break;
      default: usage();
    }
  }
  argc -= optind;
  argv += optind;
  if (argc > 1) usage();
  if (argc == 1) {
    free(config_file_path);
    config_file_path = strdup(argv[0]);
  }
  if (!no_signals) init_signals(terminate_stored);
  if (!config_file_path) config_file_path = strdup("wyvorn-sd.conf");

  init_stored_config_tables();
  parse_config(config_file_path, nullptr, MSG_ERROR_EXIT);

  bool ok = check_resources();
  for (RES* r = GetNextRes(SD_RES_STORAGE, nullptr); r; r = GetNextRes(SD_RES_STORAGE, r)) {
    ok = check_tls(reinterpret_cast<STORAGE_RES*>(r), "Storage", ok) && ok;
  }
  for (RES* r = GetNextRes(SD_RES_DIRECTOR, nullptr); r; r = GetNextRes(SD_RES_DIRECTOR, r)) {
    ok = check_tls(reinterpret_cast<DIRECTOR_RES*>(r), "Director", ok) && ok;
  }
  if (!ok) config_unusable();
  // The listen addresses default to every IPv4 address on the daemon's
  // standard port.
  if (!this_storage->sd_addresses) init_default_addresses(&this_storage->sd_addresses, 9103);
  // The state file and the spool files live there: a check with -t refuses
  // a folder that is not there as the start would.
  if (!set_working_directory(this_storage->working_directory)) {
    Jmsg(nullptr, MSG_ERROR, 0, "Working Directory \"%s\" of Storage \"%s\" is not an existing directory.\n",
         this_storage->working_directory, this_storage->hdr.name);
    config_unusable();
  }
  close_msg(nullptr);
  init_msg(nullptr, this_storage->messages);
  if (!init_autochangers()) config_unusable();
  report_config_ready(true, nullptr);
  init_reservations_lock();
  set_wait_heartbeat_interval(this_storage->heartbeat_interval);
  install_device_layer_hooks();
  install_director_message_hook();

  if (test_config) {
    config_test_only = true;
    terminate_stored(0);
  }

  my_name_is(0, nullptr, this_storage->hdr.name);
  if (!foreground) daemon_start();

  POOLMEM* errmsg = get_pool_memory(PM_EMSG);
  if (!drop_possible(uid, gid, errmsg)) Jmsg(nullptr, MSG_ERROR_EXIT, 0, "%s", errmsg);
  if (this_storage->pid_directory &&
      !create_pid_file(this_storage->pid_directory, "wyvorn-sd", first_port(), errmsg)) {
    Jmsg(nullptr, MSG_ERROR_EXIT, 0, "%s", errmsg);
  }
  read_state_file(this_storage->working_directory, "wyvorn-sd", first_port(), errmsg);
  if (!drop(uid, gid, errmsg)) Jmsg(nullptr, MSG_ERROR_EXIT, 0, "%s", errmsg);
  free_pool_memory(errmsg);

  remove_stale_spool_files(this_storage->working_directory);

  sd_session_time = (uint32_t)daemon_start_time;
  if (sd_session_time == 0) Jmsg(nullptr, MSG_ABORT, 0, "Volume Session Time is ZERO!\n");

  pthread_t thid;
  device_init_started = true;
  int status = pthread_create(&thid, nullptr, device_initialization, nullptr);
  if (status != 0) {
    device_init_started = false;
    berrno be;
    Jmsg(nullptr, MSG_ABORT, 0, "Unable to create thread. ERR=%s\n", be.bstrerror(status));
  }
  start_watchdog();

  bnet_thread_server(this_storage->sd_addresses, 2 * (int)this_storage->max_concurrent_jobs + 1,
                     &director_work_queue, handle_connection_request);
  // The listener returns only when it could not listen or was stopped by
  // the shut-down, which then ends the process itself.
  if (terminating) pause();
  exit(1);
}
