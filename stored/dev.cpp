// The device object: creation, the open family, close, destruction and the
// small state operations.
#include "stored/dev.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/message.h"
#include "lib/names.h"
#include "stored/dcr.h"
#include "stored/dev_callbacks.h"
#include "stored/lock.h"
#include "stored/tape_io.h"

// Creates a device from its configured resource, opens and closes its descriptor, and keeps its
// state bits, position and wait timers in step. init_dev comes first and links device and resource
// to each other; term undoes this and frees the object. Between them, _open picks the tape, DVD or
// file path by device type, and close returns the volume state to its starting values so that the
// device can be opened again. Work that depends on changers, DVDs, mounting or volume bookkeeping
// goes out through dev_callbacks.
bool proceed_on_errors = false;

// The three names are pool buffers owned by the job record. They start as empty strings, so they
// can be read before anything is stored in them.
SD_JCR::SD_JCR()
    : job_name(get_pool_memory(PM_NAME)),
      fileset_name(get_pool_memory(PM_NAME)),
      fileset_md5(get_pool_memory(PM_NAME)) {
  job_name[0] = fileset_name[0] = fileset_md5[0] = 0;
}

SD_JCR::~SD_JCR() {
  free_pool_memory(job_name);
  free_pool_memory(fileset_name);
  free_pool_memory(fileset_md5);
}

// Gives null for a null job and also for a job that is not an SD_JCR, so callers must test the
// result.
SD_JCR* sd_jcr(JCR* jcr) { return jcr ? dynamic_cast<SD_JCR*>(jcr) : nullptr; }

namespace {

// Sizes the daemon accepts for a configured maximum block size.
void check_block_sizes(JCR* jcr, DEVICE* dev) {
  // Storing 0 selects the default size. A value of exactly 1000000 passes this test, but leaves
  // 576 when divided by 1024, so it draws the warning below and is kept.
  if (dev->max_block_size > MAX_DEVICE_BLOCK_SIZE) {
    Jmsg(jcr, MSG_ERROR, 0, "Block size %u on device %s is too large, using default %u\n",
         dev->max_block_size, dev->print_name, 64512u);
    dev->max_block_size = 0;
  }
  if (dev->max_block_size % 1024 != 0) {
    Jmsg(jcr, MSG_WARNING, 0, "Max block size %u not multiple of device %s block size.\n",
         dev->max_block_size, dev->print_name);
  }
}

// Clearing the pointers after the release makes a second call harmless.
void free_device_strings(DEVICE* dev) {
  if (dev->dev_name) free_pool_memory(dev->dev_name);
  if (dev->print_name) free_pool_memory(dev->print_name);
  if (dev->errmsg) free_pool_memory(dev->errmsg);
  dev->dev_name = dev->print_name = dev->errmsg = nullptr;
}

}  // namespace

// Returns null without a message when there is no resource or no archive path; the later refusals
// report to the job first. On success the resource points back to the new device.
DEVICE* init_dev(JCR* jcr, DEVRES* device) {
  if (!device || !device->archive_device) return nullptr;

  // Type 0 means that the resource names no type, so it is worked out from the path: a directory
  // is a file device, and anything else must have CAP_REQMOUNT to count as a DVD. A tape or fifo
  // gets past this block only with its type already set. The result is stored in the resource, so
  // a later call with the same resource skips the stat.
  if (device->device_type == 0) {
    struct stat statp;
    if (stat(device->archive_device, &statp) < 0) {
      Jmsg(jcr, MSG_ERROR, 0, "Unable to stat device %s: ERR=%s\n", device->archive_device,
           strerror(errno));
      return nullptr;
    }
    if (S_ISDIR(statp.st_mode)) {
      device->device_type = DEV_TYPE_FILE;
    } else if (device->capabilities & CAP_REQMOUNT) {
      device->device_type = DEV_TYPE_DVD;
    } else {
      Jmsg(jcr, MSG_ERROR, 0,
           "%s is an unknown device type. Must be tape or directory\n or have RequiresMount=yes for "
           "DVD. st_mode=%x\n",
           device->archive_device, (unsigned)statp.st_mode);
      return nullptr;
    }
  }
  // ANSI and IBM labels are tape records; on any other device they would be
  // written but never looked for, and read back as volume data.
  if (device->label_type != LABEL_NATIVE && device->device_type != DEV_TYPE_TAPE) {
    Jmsg(jcr, MSG_ERROR, 0, "Device %s: ANSI and IBM labels need a tape device.\n", device->archive_device);
    return nullptr;
  }
  // This range test relies on DEV_TYPE_FILE being the lowest type number and DEV_TYPE_FIFO the
  // highest.
  if (device->device_type < DEV_TYPE_FILE || device->device_type > DEV_TYPE_FIFO) {
    Jmsg(jcr, MSG_ERROR, 0, "%s has an unknown device type %d.\n", device->archive_device,
         device->device_type);
    return nullptr;
  }

  DEVICE* dev = new DEVICE;
  dev->loaded_slot = -1;
  dev->dev_name = get_pool_memory(PM_NAME);
  pm_strcpy(dev->dev_name, device->archive_device);
  dev->print_name = get_pool_memory(PM_NAME);
  Mmsg(dev->print_name, "\"%s\" (%s)", device->hdr.name ? device->hdr.name : "", device->archive_device);
  dev->errmsg = get_pool_memory(PM_EMSG);
  dev->errmsg[0] = 0;

  dev->capabilities = device->capabilities;
  dev->min_block_size = device->min_block_size;
  dev->max_block_size = device->max_block_size;
  dev->max_volume_size = device->max_volume_size;
  dev->max_file_size = device->max_file_size;
  dev->volume_capacity = device->volume_capacity;
  dev->max_rewind_wait = (int32_t)device->max_rewind_wait;
  dev->max_open_wait = (int32_t)device->max_open_wait;
  dev->max_open_volumes = (int32_t)device->max_open_volumes;
  dev->volume_poll_interval = (int64_t)device->volume_poll_interval;
  // Raises a short interval to one minute: 30 becomes 60, while 0 stays 0.
  if (dev->volume_poll_interval > 0 && dev->volume_poll_interval < 60) dev->volume_poll_interval = 60;
  dev->max_spool_size = device->max_spool_size;
  dev->drive_index = (int32_t)device->drive_index;
  dev->autoselect = device->autoselect != 0;
  dev->device_type = device->device_type;
  // Tapes have no parts, so a configured part size is dropped for them.
  dev->max_part_size = dev->is_tape() ? 0 : device->max_part_size;

  dev->device = device;
  device->dev = dev;
  // The capability is added to the device's own copy; the resource keeps its configured bits.
  if (dev->is_fifo()) dev->capabilities |= CAP_STREAM_DEVICE;

  if (dev->is_file() && dev->requires_mount()) {
    struct stat statp;
    if (!device->mount_point || stat(device->mount_point, &statp) < 0) {
      dev->dev_errno = errno ? errno : ENOENT;
      Jmsg(jcr, MSG_ERROR_EXIT, 0, "Unable to stat mount point %s: ERR=%s\n",
           device->mount_point ? device->mount_point : "", strerror(dev->dev_errno));
      // The resource already points at this device, so the link is cut before the delete. The
      // locks are not initialised yet at this point, which is why the pieces are freed by hand
      // instead of through term, which would destroy them.
      device->dev = nullptr;
      free_device_strings(dev);
      delete dev;
      return nullptr;
    }
  }

  check_block_sizes(jcr, dev);

  int err;
  if ((err = pthread_mutex_init(&dev->mutex, nullptr)) != 0 ||
      (err = pthread_cond_init(&dev->unblock_cond, nullptr)) != 0 ||
      (err = pthread_cond_init(&dev->sysop_cond, nullptr)) != 0 ||
      (err = pthread_mutex_init(&dev->spool_size_lock, nullptr)) != 0 ||
      (err = rwl_init(&dev->rwlock)) != 0) {
    dev->dev_errno = err;
    Mmsg(dev->errmsg, "Unable to init mutex: ERR=%s\n", strerror(err));
    Jmsg(jcr, MSG_ERROR_EXIT, 0, "%s", dev->errmsg);
  }
  dev->fd = -1;
  return dev;
}

const char* DEVICE::name() const { return device && device->hdr.name ? device->hdr.name : ""; }

const char* DEVICE::print_blocked() const {
  switch (dev_blocked) {
    case BST_NOT_BLOCKED: return "BST_NOT_BLOCKED";
    case BST_UNMOUNTED: return "BST_UNMOUNTED";
    case BST_WAITING_FOR_SYSOP: return "BST_WAITING_FOR_SYSOP";
    case BST_DOING_ACQUIRE: return "BST_DOING_ACQUIRE";
    case BST_WRITING_LABEL: return "BST_WRITING_LABEL";
    case BST_UNMOUNTED_WAITING_FOR_SYSOP: return "BST_UNMOUNTED_WAITING_FOR_SYSOP";
    case BST_MOUNT: return "BST_MOUNT";
    default: return "unknown blocked code";
  }
}

// A bad mode is formatted into a buffer kept per thread, so that text lasts only until the same
// thread next passes a bad mode.
const char* mode_to_str(int mode) {
  static thread_local char buf[32];
  switch (mode) {
    case CREATE_READ_WRITE: return "CREATE_READ_WRITE";
    case OPEN_READ_WRITE: return "OPEN_READ_WRITE";
    case OPEN_READ_ONLY: return "OPEN_READ_ONLY";
    case OPEN_WRITE_ONLY: return "OPEN_WRITE_ONLY";
    default:
      snprintf(buf, sizeof(buf), "BAD mode=%d", mode);
      return buf;
  }
}

// Only CREATE_READ_WRITE adds O_CREAT; the other modes fail on a volume file that does not exist.
// A bad mode leaves open_flags and openmode as they were.
bool DEVICE::set_mode(int new_mode) {
  switch (new_mode) {
    case CREATE_READ_WRITE: open_flags = O_CREAT | O_RDWR; break;
    case OPEN_READ_WRITE: open_flags = O_RDWR; break;
    case OPEN_READ_ONLY: open_flags = O_RDONLY; break;
    case OPEN_WRITE_ONLY: open_flags = O_WRONLY; break;
    default:
      Emsg(MSG_ABORT, 0, "Illegal mode given to open dev.\n");
      return false;
  }
  openmode = new_mode;
  return true;
}

// Opening again in the same mode returns the current descriptor and touches nothing else. For
// another mode only the descriptor is closed, not the device through close, so the catalog values
// and the volume label survive the change.
int DEVICE::_open(DCR* dcr, int omode) {
  uint32_t preserve = 0;
  if (is_open()) {
    if (openmode == omode) return fd;
    if (is_tape()) {
      tape_close(fd);
    } else {
      ::close(fd);
    }
    fd = -1;
    // These three bits are cleared below with the end-of-file and end-of-tape bits, then put back
    // after the open. A switch from read-only to read-write thus keeps a label that was already
    // read, but drops the old end marks.
    preserve = state & (ST_LABEL | ST_APPEND | ST_READ);
  }
  // open_file_device builds its path from this name, so the copy must come before the open.
  if (dcr) bstrncpy(VolCatInfo.VolCatName, dcr->VolumeName, sizeof(VolCatInfo.VolCatName));

  clear_state(ST_LABEL | ST_APPEND | ST_READ | ST_EOT | ST_WEOT | ST_EOF);
  loaded_slot = -1;
  label_type = LABEL_NATIVE;
  if (is_tape() || is_fifo()) {
    open_tape_device(dcr, omode);
  } else if (is_dvd()) {
    open_dvd_device(dcr, omode);
  } else {
    open_file_device(dcr, omode);
  }
  state |= preserve;
  return fd;
}

namespace {

// Opens a fifo, waiting at most `wait` seconds for the other side: a
// blocking open would hang for as long as no peer comes.
int open_fifo(const char* path, int flags, int wait) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  for (;;) {
    int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // A non-blocking read open of a fifo succeeds even with no writer, so success alone does not
      // show that a peer is there. The poll spends whatever time is left; once the deadline has
      // passed it is skipped and counts as a timeout.
      if ((flags & O_ACCMODE) == O_RDONLY) {
        // A reader waits for a writer's first data (or its end).
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        struct pollfd pfd = {fd, POLLIN, 0};
        int n = left.count() > 0 ? ::poll(&pfd, 1, (int)left.count()) : 0;
        if (n <= 0) {
          ::close(fd);
          errno = n == 0 ? ETIMEDOUT : errno;
          return -1;
        }
      }
      // O_NONBLOCK was needed only for the open. Left on, later reads would fail with EAGAIN
      // whenever the peer is slow.
      int fl = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      return fd;
    }
    // No reader yet on a write open.
    if (errno != ENXIO || std::chrono::steady_clock::now() >= deadline) {
      // ENXIO is how a non-blocking write open says that the fifo has no reader. It is tried again
      // every 50 ms, about 20 times for a wait of one second; any other error ends the loop at
      // once.
      if (errno == ENXIO) errno = ETIMEDOUT;
      return -1;
    }
    struct timespec ts = {0, 50 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

// Serves fifos as well as tapes. On success the position counters start at file 0.
void DEVICE::open_tape_device(DCR* dcr, int omode) {
  file_size = 0;
  if (dcr && is_autochanger()) loaded_slot = dev_callbacks().get_autochanger_loaded_slot(dcr);
  if (!set_mode(omode)) {
    dev_errno = EINVAL;
    return;
  }
  // With no configured wait a fifo still gets one second for its peer; the tape open does not use
  // this value.
  int wait = max_open_wait > 0 ? max_open_wait : 1;
  errno = 0;
  if (is_tape()) {
    fd = tape_open(dev_name, open_flags, 0);
  } else {
    fd = open_fifo(dev_name, open_flags, wait);
  }
  if (fd < 0) {
    dev_errno = errno;
    Mmsg(errmsg, "Unable to open device %s: ERR=%s\n", print_name, strerror(dev_errno));
    openmode = 0;
  } else {
    dev_errno = 0;
    file = 0;
    file_addr = 0;
  }
}

// Also keeps the name usable as a single path component, which open_file_device depends on. A null
// or empty name is refused.
bool is_volume_name_legal(const char* name) {
  if (!name) return false;
  size_t len = strlen(name);
  if (len < 1 || len > 127) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p; p++) {
    if (!is_volume_name_char(*p)) return false;
  }
  return true;
}

void DEVICE::open_file_device(DCR* dcr, int omode) {
  if (dcr && is_autochanger()) loaded_slot = dev_callbacks().get_autochanger_loaded_slot(dcr);

  POOL_MEM archive_name(PM_FNAME);
  pm_strcpy(archive_name.addr(), dev_name);
  // With a changer resource the archive path itself is opened. Without one it is a directory, and
  // the volume name is appended to it.
  bool in_directory = !(device && device->changer);
  if (in_directory) {
    if (VolCatInfo.VolCatName[0] == 0) {
      Mmsg(errmsg, "Could not open file device %s. No Volume name given.\n", print_name);
      fd = -1;
      return;
    }
    // The volume name becomes a path inside the directory only when it is
    // a legal name: no separators, no "..", nothing a peer could steer.
    if (!is_volume_name_legal(VolCatInfo.VolCatName)) {
      dev_errno = EINVAL;
      Mmsg(errmsg, "Could not open file device %s. Illegal Volume name \"%s\".\n", print_name,
           VolCatInfo.VolCatName);
      fd = -1;
      return;
    }
    size_t len = strlen(archive_name.c_str());
    if (len == 0 || (archive_name.c_str()[len - 1] != '/' && archive_name.c_str()[len - 1] != '\\')) {
      // The two extra bytes hold the separator and the terminating zero: "/backup" has 7
      // characters and needs 9 bytes as "/backup/".
      archive_name.check_size((int32_t)len + 2);
      strcat(archive_name.c_str(), "/");
    }
    archive_name.check_size((int32_t)(strlen(archive_name.c_str()) + strlen(VolCatInfo.VolCatName) + 1));
    strcat(archive_name.c_str(), VolCatInfo.VolCatName);
  }

  // Mounting comes before the open because the volume file is reached through the mounted file
  // system.
  if (requires_mount() && !mount(1)) {
    fd = -1;
    return;
  }
  if (!set_mode(omode)) {
    dev_errno = EINVAL;
    return;
  }
  // A volume file is never reached through a link planted in the directory.
  int flags = open_flags | O_CLOEXEC | (in_directory ? O_NOFOLLOW : 0);
  fd = ::open(archive_name.c_str(), flags, 0640);
  if (fd < 0) {
    dev_errno = errno;
    Mmsg(errmsg, "Could not open: %s, ERR=%s\n", archive_name.c_str(), strerror(dev_errno));
    // A volume the catalog calls empty, on a device that labels its volumes,
    // has no file until it is labelled: its absence is no fault to report.
    bool to_be_labelled = dev_errno == ENOENT && dcr && has_cap(CAP_LABEL) && dcr->VolCatInfo.VolCatBytes == 0;
    if (!to_be_labelled) Emsg(MSG_FATAL, 0, "%s", errmsg);
    openmode = 0;
  } else {
    dev_errno = 0;
    file = 0;
    file_addr = 0;
  }
}

void DEVICE::open_dvd_device(DCR* dcr, int omode) {
  if (!set_mode(omode)) {
    dev_errno = EINVAL;
    return;
  }
  // The hook supplies the descriptor; only the mode is reset here when it fails.
  fd = dev_callbacks().open_dvd_device(this, dcr, omode);
  if (fd < 0) openmode = 0;
}

bool DEVICE::mount(int timeout) { return dev_callbacks().mount(this, timeout); }

void DEVICE::close() {
  if (has_cap(CAP_OFFLINEUNMOUNT)) offline();
  if (!is_open()) {
    Dmsg(100, "device %s already closed\n", print_name);
    return;
  }
  if (is_tape()) {
    // The door is unlocked while the descriptor is still open, since the operation needs it.
    tape_op(fd, MTUNLOCK, 1);
    tape_close(fd);
  } else {
    ::close(fd);
  }
  clear_state(ST_LABEL | ST_READ | ST_APPEND | ST_EOT | ST_WEOT | ST_EOF);
  label_type = LABEL_NATIVE;
  file = block_num = 0;
  file_size = file_addr = 0;
  EndFile = EndBlock = 0;
  fd = -1;
  openmode = 0;
  loaded_slot = -1;
  // The volume is released while VolCatInfo still holds its name; the catalog values and label are
  // wiped only afterwards.
  dev_callbacks().free_volume(this);
  VolCatInfo = VOL_CATALOG_INFO{};
  vol_label = Volume_Label{};
}

// close wipes the label and catalog values, so both are copied first and restored after it. The
// job's DCR then receives the same catalog values.
void DEVICE::close_part(DCR* dcr) {
  Volume_Label saved_label = vol_label;
  VOL_CATALOG_INFO saved_info = VolCatInfo;
  close();
  vol_label = saved_label;
  VolCatInfo = saved_info;
  if (dcr) dcr->VolCatInfo = VolCatInfo;
}

// close runs first because it still uses print_name and the descriptor. The object deletes itself
// at the end, so the caller's pointer is invalid on return; the resource's pointer is cleared for
// the same reason.
void DEVICE::term() {
  close();
  free_device_strings(this);
  pthread_mutex_destroy(&mutex);
  pthread_cond_destroy(&unblock_cond);
  pthread_cond_destroy(&sysop_cond);
  pthread_mutex_destroy(&spool_size_lock);
  rwl_destroy(&rwlock);
  // The DCRs belong to their jobs; the list only links them.
  attached_dcr_list.init_offset(offsetof(DCR, link));
  if (device) device->dev = nullptr;
  delete this;
}

// The mutex is held only while the state changes. The device stays blocked after the release,
// until unblock is called.
void DEVICE::block(int why) {
  lock_device(this);
  block_device(this, why);
  V(mutex);
}

void DEVICE::unblock() {
  // Takes the plain mutex, not lock_device, which waits for a blocked state to end.
  P(mutex);
  unblock_device(this);
  V(mutex);
}

// Only a tape counts files here: crossing a mark in file 3 gives file 4, block 0. On other devices
// the file field is part of the byte address and is left alone.
void DEVICE::set_ateof() {
  set_state(ST_EOF);
  if (is_tape()) file++;
  file_addr = 0;
  file_size = 0;
  block_num = 0;
}

// Clearing ST_APPEND makes can_append false, so the end of the volume also ends appending.
void DEVICE::set_ateot() {
  set_state(ST_EOF | ST_EOT | ST_WEOT);
  clear_state(ST_APPEND);
}

// Returns the count from the underlying call, which may be less than len, or a negative value on
// error. The device's position counters are not moved.
int DEVICE::read_block_raw(void* buf, uint32_t len) {
  if (is_tape()) return tape_read(fd, buf, len);
  return (int)::read(fd, buf, len);
}

int DEVICE::write_block_raw(const void* buf, uint32_t len) {
  if (is_tape()) return tape_write(fd, buf, len);
  return (int)::write(fd, buf, len);
}

// Points into the device itself, so the text changes when the device is closed or opened for
// another volume.
const char* dev_vol_name(DEVICE* dev) { return dev->VolCatInfo.VolCatName; }

namespace {

// A device and a job start their waits alike: an hour first, a day at the
// longest, and a limit of nine on the count of waits.
template <typename Waiter>
void start_wait_timers(Waiter* w) {
  w->wait_min = 60 * 60;
  w->wait_max = 24 * 60 * 60;
  w->wait_count_limit = 9;
  w->wait_interval = 60 * 60;
  w->wait_remaining = 60 * 60;
  w->wait_count = 0;
}

}  // namespace

// The job's timers are set too; a DCR without a job is accepted, and then only the device's are
// set.
void init_device_wait_timers(DCR* dcr) {
  DEVICE* dev = dcr->dev;
  start_wait_timers(dev);
  dev->poll = false;
  dev->refused_volume_name[0] = 0;
  init_jcr_device_wait_timers(dcr->jcr);
}

void init_jcr_device_wait_timers(JCR* jcr) {
  SD_JCR* sjcr = sd_jcr(jcr);
  if (!sjcr) return;
  start_wait_timers(sjcr);
}

// Starting from 3600 seconds, calls give 7200, 14400, 28800 and 57600; the next would be 115200
// and is held at 86400. With a limit of 9, the first eight calls return true and the ninth returns
// false.
bool double_dev_wait_time(DEVICE* dev) {
  dev->wait_interval *= 2;
  if (dev->wait_interval > dev->wait_max) dev->wait_interval = dev->wait_max;
  dev->wait_remaining = dev->wait_interval;
  dev->wait_count++;
  return dev->wait_count < dev->wait_count_limit;
}
