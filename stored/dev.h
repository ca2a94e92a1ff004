// The device object (DEVICE): one configured tape drive, volume-file
// directory, DVD writer or fifo, with its state, position and locks.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstddef>

#include "lib/base.h"
#include "lib/dlist.h"
#include "lib/locks.h"
#include "lib/mem_pool.h"
#include "stored/dcr.h"
#include "stored/label.h"
#include "stored/stored.h"
#include "stored/stored_conf.h"

struct DCR;
struct JCR;

// Open modes.
enum { CREATE_READ_WRITE = 1, OPEN_READ_WRITE = 2, OPEN_READ_ONLY = 3, OPEN_WRITE_ONLY = 4 };

// State bits (DEVICE::state).
enum : uint32_t {
  ST_LABEL = 0x40,                 // the volume label has been read or written
  ST_MALLOC = 0x80,
  ST_APPEND = 0x100,               // open for appending
  ST_READ = 0x200,                 // open for reading
  ST_EOT = 0x400,                  // end of tape reached
  ST_WEOT = 0x800,                 // end of tape reached while writing
  ST_EOF = 0x1000,                 // a file mark was just read or crossed
  ST_NEXTVOL = 0x2000,
  ST_SHORT = 0x4000,               // the last read gave a short block
  ST_MOUNTED = 0x8000,
  ST_MEDIA = 0x10000,
  ST_PART_SPOOLED = 0x40000,
  ST_FREESPACE_OK = 0x80000,
};

// Blocked states (DEVICE::dev_blocked).
enum {
  BST_NOT_BLOCKED = 0,
  BST_UNMOUNTED = 1,
  BST_WAITING_FOR_SYSOP = 2,
  BST_DOING_ACQUIRE = 3,
  BST_WRITING_LABEL = 4,
  BST_UNMOUNTED_WAITING_FOR_SYSOP = 5,
  BST_MOUNT = 6,
};

// Status word bits of status_dev.
enum : uint32_t {
  DEVSTAT_TAPE = 0x1,
  DEVSTAT_EOF = 0x2,
  DEVSTAT_BOT = 0x4,
  DEVSTAT_EOT = 0x8,
  DEVSTAT_EOD = 0x20,
  DEVSTAT_WR_PROT = 0x40,
  DEVSTAT_ONLINE = 0x80,
  DEVSTAT_DR_OPEN = 0x100,
  DEVSTAT_IM_REP_EN = 0x200,
};

// Largest maximum block size a device accepts; above it the default is used.
constexpr uint32_t MAX_DEVICE_BLOCK_SIZE = 1000000;

class DEVICE {
 public:
  dlist attached_dcr_list{offsetof(DCR, link)};  // DCRs attached to the open device
  pthread_mutex_t mutex;               // the device lock
  pthread_mutex_t spool_size_lock;     // guards spool_size
  pthread_cond_t unblock_cond;         // waiters for the end of a blocked state
  pthread_cond_t sysop_cond;           // jobs waiting for the operator
  pthread_t blocking_thread{};         // owner of the blocked state
  int32_t dev_blocked = BST_NOT_BLOCKED;
  int32_t prev_blocked_code = BST_NOT_BLOCKED;
  int32_t waiter_count = 0;            // threads waiting on unblock_cond
  int32_t num_writers = 0;
  int32_t num_reserved = 0;
  brwlock_t rwlock;
  int32_t fd = -1;                     // -1 exactly when closed
  uint32_t capabilities = 0;           // CAP_* bits
  uint32_t state = 0;                  // ST_* bits
  int32_t dev_errno = 0;               // error of the last failed operation
  int32_t open_flags = 0;
  int32_t openmode = 0;                // 0 when closed
  int32_t device_type = 0;             // DEV_TYPE_*
  bool autoselect = false;
  int32_t label_type = LABEL_NATIVE;   // labels found on the volume
  int32_t drive_index = 0;
  int32_t loaded_slot = -1;            // >0 slot, 0 empty, -1 unknown
  POOLMEM* dev_name = nullptr;         // archive device
  POOLMEM* print_name = nullptr;       // "\"name\" (archive device)"
  POOLMEM* errmsg = nullptr;           // text of the last error
  uint32_t block_num = 0;              // tape: block in file; else low 32 bits of address
  uint32_t file = 0;                   // tape: file number; else high 32 bits
  uint64_t file_addr = 0;              // byte address on a file volume
  uint64_t file_size = 0;              // bytes written to the current tape file
  uint32_t EndBlock = 0;               // position of the last block written
  uint32_t EndFile = 0;
  uint32_t min_block_size = 0;
  uint32_t max_block_size = 0;         // 0: the default block size
  uint64_t max_volume_size = 0;
  uint64_t max_file_size = 0;
  uint64_t volume_capacity = 0;
  uint64_t max_spool_size = 0;
  uint64_t spool_size = 0;
  int32_t max_rewind_wait = 0;         // seconds
  int32_t max_open_wait = 0;
  int32_t max_open_volumes = 0;
  uint64_t max_part_size = 0;
  uint64_t part_size = 0;
  uint32_t part = 0;
  uint64_t part_start = 0;
  uint32_t num_dvd_parts = 0;
  uint64_t free_space = 0;
  int32_t free_space_errno = 0;
  bool truncating = false;
  bool blank_dvd = false;
  int64_t volume_poll_interval = 0;    // 0 or at least 60 seconds
  DEVRES* device = nullptr;            // the Device resource
  VOL_CATALOG_INFO VolCatInfo{};       // catalog values of the mounted volume
  Volume_Label vol_label{};            // label of the mounted volume
  char pool_name[MAX_NAME_LENGTH] = "";
  char pool_type[MAX_NAME_LENGTH] = "";
  char refused_volume_name[MAX_NAME_LENGTH] = "";
  bool poll = false;
  int32_t wait_min = 0;
  int32_t wait_max = 0;
  int32_t wait_count_limit = 0;
  int32_t wait_interval = 0;
  int32_t wait_remaining = 0;
  int32_t wait_count = 0;

  // Queries.
  bool is_open() const { return fd >= 0; }
  int get_blocked() const { return dev_blocked; }
  bool is_tape() const { return device_type == DEV_TYPE_TAPE; }
  bool is_file() const { return device_type == DEV_TYPE_FILE; }
  bool is_dvd() const { return device_type == DEV_TYPE_DVD; }
  bool is_fifo() const { return device_type == DEV_TYPE_FIFO; }
  bool has_cap(uint32_t cap) const { return (capabilities & cap) != 0; }
  void clear_cap(uint32_t cap) { capabilities &= ~cap; }
  bool is_labeled() const { return state & ST_LABEL; }
  bool can_append() const { return state & ST_APPEND; }
  bool can_read() const { return state & ST_READ; }
  bool at_eot() const { return state & ST_EOT; }
  bool at_weot() const { return state & ST_WEOT; }
  bool at_eof() const { return state & ST_EOF; }
  bool is_mounted() const { return state & ST_MOUNTED; }
  bool is_part_spooled() const { return state & ST_PART_SPOOLED; }
  bool is_freespace_ok() const { return state & ST_FREESPACE_OK; }
  bool have_media() const { return state & ST_MEDIA; }
  bool is_busy() const { return (state & ST_READ) || num_writers > 0 || num_reserved > 0; }
  bool requires_mount() const { return has_cap(CAP_REQMOUNT); }
  bool is_autochanger() const { return has_cap(CAP_AUTOCHANGER); }
  void set_state(uint32_t bits) { state |= bits; }
  void clear_state(uint32_t bits) { state &= ~bits; }

  // The Device resource's name.
  const char* name() const;
  // Text of dev_blocked ("unknown blocked code" for others).
  const char* print_blocked() const;

  // Opens the device in `mode` for the DCR's volume (null DCR: the volume
  // name is kept). Returns the descriptor, negative on failure with dev_errno
  // and errmsg set.
  int open(DCR* dcr, int mode) { return _open(dcr, mode); }
  int _open(DCR* dcr, int mode);
  void open_tape_device(DCR* dcr, int mode);
  void open_file_device(DCR* dcr, int mode);
  void open_dvd_device(DCR* dcr, int mode);
  // Sets open_flags for a mode; false (with an abort message) for a bad mode.
  bool set_mode(int mode);

  // Closes and resets the volume state; a closed device is left as it is.
  void close();
  // Closes the current DVD part but keeps the label and catalog values.
  void close_part(DCR* dcr);
  // Closes and destroys the device; the object is freed.
  void term();

  // Blocks and unblocks under the device lock (waits while another thread
  // holds the device blocked).
  void block(int why);
  void unblock();

  void set_ateof();
  void set_ateot();

  // Positioning and tape operations; true when done, else dev_errno and
  // errmsg say why.
  bool rewind(DCR* dcr);
  bool eod(DCR* dcr);
  bool fsf(int num);
  bool bsf(int num);
  bool fsr(int num);
  bool bsr(int num);
  bool weof(int num);
  bool reposition(DCR* dcr, uint32_t rfile, uint32_t rblock);
  bool update_pos(DCR* dcr);
  int64_t lseek(DCR* dcr, int64_t offset, int whence);
  bool truncate(DCR* dcr);
  bool offline();
  bool offline_or_rewind();
  int lock_door();
  int unlock_door();
  // After a failed tape operation `func` (its MT code, -1 after a read):
  // records errno, counts I/O errors, retires capabilities the drive refuses.
  void clrerror(int func);
  // Mounts a device that requires mounting (through the mount hook).
  bool mount(int timeout);

  // Looks in the device's directory for a volume file the Director accepts
  // for writing; true with the DCR set to it.
  bool scan_dir_for_volume(DCR* dcr);

  // The drive's file number (MTIOCGET), or -1 when it is not known.
  int32_t get_os_tape_file();
  // Reads or writes one block of `len` bytes at the current position (tape
  // interface on a tape, the file calls otherwise).
  int read_block_raw(void* buf, uint32_t len);
  int write_block_raw(const void* buf, uint32_t len);
};

// Creates the device of a Device resource; null (with a message to jcr) for
// a device that cannot be classified or that needs features not available.
DEVICE* init_dev(JCR* jcr, DEVRES* device);

// The mounted volume's name.
const char* dev_vol_name(DEVICE* dev);

// Operator-wait timers: set on the device and the job; the job only; double
// the device's interval (false once the count reached its limit).
void init_device_wait_timers(DCR* dcr);
void init_jcr_device_wait_timers(JCR* jcr);
bool double_dev_wait_time(DEVICE* dev);

// The drive's status word, printed on the daemon's output as found.
uint32_t status_dev(DEVICE* dev);
// MTLOAD; true when done.
bool load_dev(DEVICE* dev);
// Sets the drive to variable block size when both block sizes are 0.
void set_os_device_parameters(DCR* dcr);

// Whether `name` may be used as a volume name (and so as a file name inside
// a device's directory): ASCII letters, digits and ":.-_", 1 to 127
// characters, neither "." nor "..".
bool is_volume_name_legal(const char* name);

// Text of an open mode for debug output.
const char* mode_to_str(int mode);
