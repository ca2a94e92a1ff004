// The Windows tape binding against a simulated Win32 tape drive.
#include "stored/tape_win32.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/stored/sd_fixture.h"

namespace {

// A simulated drive behind the Win32 tape calls: records and file marks
// (length 0), a head position, a capacity, and switches for the answers.
struct FakeDrive {
  std::vector<std::string> entries;  // "" is a file mark
  // Index of the next entry to be read. Marks count like records, and a value equal to
  // entries.size() is the end of data.
  size_t pos = 0;
  size_t capacity = 0;               // records; 0 unlimited
  bool no_media = false;
  bool long_form = true;             // READ POSITION long form supported
  bool is_tape = true;
  bool mounted = true;
  // The calls that return int leave their failure code here for f_last_error. Those that return
  // uint32_t hand the code back directly and do not touch it.
  uint32_t last_error = 0;
  uint32_t create_error = 0;         // CreateFileA fails with it when set
  std::vector<std::string> opened;   // paths given to CreateFileA
  // Every open gets the same handle value, so this count is what shows a leaked or doubly closed
  // handle.
  int open_handles = 0;
  int media_types_calls = 0;
  int create_delay_ms = 0;           // CreateFileA takes this long (a loading drive)
  std::mutex create_lock;            // opens may run at once
};
// The API table holds plain function pointers that carry no context, so the fakes reach the
// current test's drive through this pointer. It is set only between SetUp and TearDown.
FakeDrive* fake = nullptr;
WIN_HANDLE const kHandle = reinterpret_cast<WIN_HANDLE>(0x100);

WIN_HANDLE f_create(const char* name, uint32_t, uint32_t, void*, uint32_t, uint32_t, WIN_HANDLE) {
  // The delay comes before the lock so that concurrent opens really overlap. Sleeping with the
  // lock held would let them through one at a time.
  if (fake->create_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(fake->create_delay_ms));
  std::lock_guard<std::mutex> hold(fake->create_lock);
  fake->opened.push_back(name);
  if (fake->create_error) {
    fake->last_error = fake->create_error;
    return WIN_INVALID_HANDLE_VALUE;
  }
  fake->open_handles++;
  return kHandle;
}
int f_close(WIN_HANDLE) {
  fake->open_handles--;
  return 1;
}
int f_read(WIN_HANDLE, void* buf, uint32_t count, uint32_t* done, void*) {
  // The comma expression stores the error and then yields 0, the Win32 sign of failure. The media
  // check comes first, so an empty drive reports that wherever the head stands.
  if (fake->no_media) return fake->last_error = WIN_ERROR_NO_MEDIA_IN_DRIVE, 0;
  if (fake->pos >= fake->entries.size()) return fake->last_error = WIN_ERROR_NO_DATA_DETECTED, 0;
  // The head moves before the entry is looked at, so a file mark or a record too big for the
  // buffer is passed over although the call fails.
  const std::string& e = fake->entries[fake->pos++];
  if (e.empty()) return fake->last_error = WIN_ERROR_FILEMARK_DETECTED, 0;
  if (e.size() > count) return fake->last_error = 234, 0;  // more data
  memcpy(buf, e.data(), e.size());
  *done = (uint32_t)e.size();
  return 1;
}
int f_write(WIN_HANDLE, const void* buf, uint32_t count, uint32_t* done, void*) {
  // Writing cuts off everything from the head on, as on a real tape. With four entries and the
  // head at 1, one entry stays and the new record becomes the second and last.
  fake->entries.resize(fake->pos);
  // Checked after the cut, so overwriting early on a full tape works. Marks use up capacity too,
  // as they are entries.
  if (fake->capacity && fake->entries.size() >= fake->capacity) return fake->last_error = WIN_ERROR_END_OF_MEDIA, 0;
  fake->entries.emplace_back(static_cast<const char*>(buf), count);
  fake->pos++;
  *done = count;
  return 1;
}
uint32_t f_last_error() { return fake->last_error; }
uint32_t f_set_pos(WIN_HANDLE, uint32_t method, uint32_t, uint32_t lo, uint32_t hi, int) {
  // The halves are joined unsigned and then read as signed, so a backward count survives: lo and
  // hi both 0xFFFFFFFF give -1.
  int64_t n = (int64_t)((uint64_t)hi << 32 | lo);
  size_t end = fake->entries.size();
  switch (method) {
    case WIN_TAPE_REWIND:
      fake->pos = 0;
      return 0;
    case WIN_TAPE_ABSOLUTE_BLOCK:
      fake->pos = (size_t)n;
      return 0;
    case WIN_TAPE_SPACE_FILEMARKS:
      // Only the sign of n counts here: one call crosses one mark. Going forward, the head ends
      // just after the mark.
      if (n > 0) {
        while (fake->pos < end && !fake->entries[fake->pos].empty()) fake->pos++;
        if (fake->pos >= end) return WIN_ERROR_NO_DATA_DETECTED;
        fake->pos++;
      } else {
        // Going back, the head ends in front of the mark, so the next read meets it. With a mark
        // at index 5 and the head at 6, the head moves to 5.
        size_t k = fake->pos;
        while (k > 0 && !fake->entries[k - 1].empty()) k--;
        if (k == 0) return fake->pos = 0, 1102u;  // beginning of media
        fake->pos = k - 1;
      }
      return 0;
    case WIN_TAPE_SPACE_RELATIVE_BLOCKS:
      // A mark ends the spacing early with an error, but it has been crossed by then. Three
      // records forward over "data", "data", mark leaves the head at 3, the start of the next
      // file.
      for (int64_t i = 0; i < (n < 0 ? -n : n); i++) {
        if (n > 0) {
          if (fake->pos >= end) return WIN_ERROR_NO_DATA_DETECTED;
          if (fake->entries[fake->pos++].empty()) return WIN_ERROR_FILEMARK_DETECTED;
        } else {
          if (fake->pos == 0) return 1102;
          if (fake->entries[--fake->pos].empty()) return WIN_ERROR_FILEMARK_DETECTED;
        }
      }
      return 0;
    default:
      return 1;  // invalid function
  }
}
uint32_t f_get_pos(WIN_HANDLE, uint32_t, uint32_t* part, uint32_t* lo, uint32_t* hi) {
  *part = 0;
  *lo = (uint32_t)fake->pos;
  *hi = 0;
  return 0;
}
// Cuts the tape at the head as f_write does, but does not look at the capacity, so marks still fit
// on a full tape. A count of 0 only cuts.
uint32_t f_tapemark(WIN_HANDLE, uint32_t, uint32_t count, int) {
  fake->entries.resize(fake->pos);
  for (uint32_t i = 0; i < count; i++) fake->entries.emplace_back();
  fake->pos = fake->entries.size();
  return 0;
}
// Loading and unloading only flip the media switch. The entries and the head position stay as they
// were.
uint32_t f_prepare(WIN_HANDLE, uint32_t op, int) {
  if (op == WIN_TAPE_UNLOAD) fake->no_media = true;
  if (op == WIN_TAPE_LOAD) fake->no_media = false;
  return 0;
}
uint32_t f_erase(WIN_HANDLE, uint32_t, int) {
  fake->entries.clear();
  fake->pos = 0;
  return 0;
}
uint32_t f_get_params(WIN_HANDLE, uint32_t op, uint32_t*, void* info) {
  if (op == WIN_GET_TAPE_DRIVE_INFORMATION) {
    auto* p = static_cast<WIN_TAPE_GET_DRIVE_PARAMETERS*>(info);
    p->DefaultBlockSize = 512;
    p->FeaturesLow = 0x1234;
  } else {
    static_cast<WIN_TAPE_GET_MEDIA_PARAMETERS*>(info)->WriteProtected = 0;
  }
  return 0;
}
uint32_t f_set_params(WIN_HANDLE, uint32_t, void*) { return 0; }
uint32_t f_status(WIN_HANDLE) { return fake->no_media ? (uint32_t)WIN_ERROR_NO_MEDIA_IN_DRIVE : 0u; }
uint32_t f_partition(WIN_HANDLE, uint32_t, uint32_t, uint32_t) { return 0; }

// Stores the low n bytes of v with the most significant first, filling from the end: 0x0102 with n
// = 4 becomes 00 00 01 02.
void put_be(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = (uint8_t)v;
}

int f_ioctl(WIN_HANDLE, uint32_t code, void* in, uint32_t, void* out, uint32_t out_size, uint32_t* returned, void*) {
  if (code == WIN_IOCTL_SCSI_PASS_THROUGH) {
    auto* req = static_cast<WIN_SCSI_READ_POSITION*>(in);
    // READ POSITION is the only SCSI command answered. Others fail and leave last_error as it was.
    if (req->spt.Cdb[0] != 0x34) return 0;
    bool want_long = req->spt.Cdb[1] == 6;
    if (want_long && !fake->long_form) return fake->last_error = 1, 0;
    auto* o = static_cast<WIN_SCSI_READ_POSITION*>(out);
    memset(o->data, 0, sizeof(o->data));
    size_t files = 0;
    // The file number is not stored anywhere; it is the number of marks before the head. With the
    // head at 4 in data, data, mark, data it is 1.
    for (size_t i = 0; i < fake->pos; i++) files += fake->entries[i].empty();
    o->data[0] = fake->pos == 0 ? 0x80 : 0;
    // The long form carries an eight-byte block number at offset 8 and the file number at 16. The
    // short form has only a four-byte block number at 4, so a caller cannot learn the file from
    // it.
    if (want_long) {
      put_be(o->data + 8, fake->pos, 8);
      put_be(o->data + 16, files, 8);
    } else {
      put_be(o->data + 4, fake->pos, 4);
    }
    o->spt.ScsiStatus = 0;
    return 1;
  }
  if (code == WIN_IOCTL_STORAGE_GET_MEDIA_TYPES_EX) {
    fake->media_types_calls++;
    size_t need = offsetof(WIN_GET_MEDIA_TYPES, MediaInfo) + 7 * sizeof(WIN_DEVICE_MEDIA_INFO);
    // The needed size is not reported on failure, so the caller has to retry with a larger buffer
    // until the seven entries fit.
    if (out_size < need) return fake->last_error = WIN_ERROR_INSUFFICIENT_BUFFER, 0;
    auto* mt = static_cast<WIN_GET_MEDIA_TYPES*>(out);
    mt->DeviceType = fake->is_tape ? (uint32_t)WIN_FILE_DEVICE_TAPE : 7u;
    mt->MediaInfoCount = 7;
    for (int i = 0; i < 7; i++) {
      WIN_DEVICE_MEDIA_INFO& mi = mt->MediaInfo[i];
      memset(&mi, 0, sizeof(mi));
      mi.TapeInfo.BusType = WIN_BUS_TYPE_SCSI;
      mi.TapeInfo.CurrentBlockSize = 1024u * (uint32_t)(i + 1);
      mi.TapeInfo.DensityCode = (uint8_t)(0x40 + i);
      // Only entry 5 can be the mounted one, which gives block size 1024 * 6 = 6144 and density
      // 0x40 + 5 = 0x45. Taking any other entry would show in the test.
      if (i == 5 && fake->mounted) mi.TapeInfo.MediaCharacteristics = WIN_MEDIA_CURRENTLY_MOUNTED;
    }
    *returned = (uint32_t)need;
    return 1;
  }
  return 0;
}

// The initialisers are positional and must follow the member order of the table. f_prepare and
// f_erase have the same signature, so the compiler would not notice if they were swapped.
const WIN32_TAPE_API fake_api = {f_create,  f_close,      f_read,     f_write,  f_last_error,
                                 f_set_pos, f_get_pos,    f_tapemark, f_prepare, f_erase,
                                 f_get_params, f_set_params, f_status, f_partition, f_ioctl};

class Win32Tape : public ::testing::Test {
 protected:
  void SetUp() override {
    // The drive is set before the table is installed, and TearDown undoes this in reverse, so no
    // fake is reachable through the table while the pointer is null.
    fake = &drive;
    win32_tape::set_api(&fake_api);
  }
  void TearDown() override {
    win32_tape::set_api(nullptr);
    fake = nullptr;
  }
  int op(int fd, int code, int count) {
    struct mtop m;
    m.mt_op = (short)code;
    m.mt_count = count;
    return win32_tape::tape_ioctl(fd, MTIOCTOP, &m);
  }
  struct mtget status(int fd) {
    struct mtget g;
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_EQ(win32_tape::tape_ioctl(fd, MTIOCGET, &g), 0);
    return g;
  }
  // A mark, the end of data and an error all give an empty string, so callers must look at n: 0
  // for the first two, -1 for an error.
  std::string read_one(int fd, int* n) {
    char buf[100];
    *n = win32_tape::tape_read(fd, buf, sizeof(buf));
    return *n > 0 ? std::string(buf, *n) : std::string();
  }
  FakeDrive drive;
};

}  // namespace

TEST_F(Win32Tape, OpeningNamesAndErrors) {
  // A bare drive name gets the device prefix, while a name that already is a path reaches
  // CreateFileA unchanged.
  struct {
    const char* name;
    const char* path;
  } paths[] = {{"Tape0", "\\\\.\\Tape0"}, {"/dev/nst0", "/dev/nst0"}, {"\\\\.\\Tape1", "\\\\.\\Tape1"}};
  for (auto& p : paths) {
    int fd = win32_tape::tape_open(p.name, 0, 0);
    EXPECT_EQ(fd, win32_tape::FIRST_TAPE_FD);
    EXPECT_EQ(drive.opened.back(), p.path);
    EXPECT_EQ(win32_tape::tape_close(fd), 0);
  }
  // 999 stands for a code with no errno of its own, which is expected to end as EACCES.
  struct {
    uint32_t win;
    int err;
  } errors[] = {{2, ENOENT}, {3, ENOENT}, {4, EMFILE}, {80, EEXIST}, {87, EINVAL}, {5, EACCES}, {999, EACCES}};
  for (auto& e : errors) {
    drive.create_error = e.win;
    EXPECT_EQ(win32_tape::tape_open("Tape0", 0, 0), -1);
    EXPECT_EQ(errno, e.err) << e.win;
  }
  // The failed opens above must not have kept a slot, since the loop below expects all sixteen,
  // counting from 3.
  drive.create_error = 0;
  // Sixteen drives at once, descriptors 3 to 18; the seventeenth is refused.
  for (int i = 0; i < win32_tape::TAPE_SLOTS; i++) EXPECT_EQ(win32_tape::tape_open("Tape0", 0, 0), 3 + i);
  EXPECT_EQ(win32_tape::tape_open("Tape0", 0, 0), -1);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(win32_tape::tape_close(7), 0);
  EXPECT_EQ(win32_tape::tape_open("Tape0", 0, 0), 7);  // the freed slot
  // 19 is the first number past the table (3 + 16) and 2 the last one before it, so both ends of
  // the range are tried.
  EXPECT_EQ(win32_tape::tape_close(19), -1);
  EXPECT_EQ(errno, EBADF);
  char b[4];
  EXPECT_EQ(win32_tape::tape_read(2, b, 4), -1);
  EXPECT_EQ(errno, EBADF);
  // Descriptor 3 is open here, so EINVAL can only come from the null buffer.
  EXPECT_EQ(win32_tape::tape_read(3, nullptr, 4), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Win32Tape, DrivesOpenedAtOnceGetSlotsOfTheirOwn) {
  // Every open is inside CreateFileA at the same time.
  drive.create_delay_ms = 100;
  constexpr int kDrives = 4;
  std::vector<int> fds(kDrives, -1);
  std::vector<std::thread> openers;
  for (int i = 0; i < kDrives; i++) {
    // i is copied because the loop goes on changing it. Each thread writes only its own element of
    // fds, so the vector needs no lock, and it outlives the threads because they are joined below.
    openers.emplace_back([&fds, i] { fds[i] = win32_tape::tape_open("Tape0", 0, 0); });
  }
  for (std::thread& t : openers) t.join();
  // A slot handed out twice would collapse in the set and leave fewer than four members.
  std::set<int> distinct(fds.begin(), fds.end());
  EXPECT_EQ(distinct.size(), (size_t)kDrives);
  EXPECT_EQ(distinct.count(-1), 0u);
  EXPECT_EQ(drive.open_handles, kDrives);
  for (int fd : distinct) EXPECT_EQ(win32_tape::tape_close(fd), 0);
  EXPECT_EQ(drive.open_handles, 0);
}

TEST_F(Win32Tape, RecordsMarksAndStatus) {
  int fd = win32_tape::tape_open("Tape0", 0, 0);
  ASSERT_GE(fd, 3);
  for (const char* rec : {"one", "two"}) ASSERT_EQ(win32_tape::tape_write(fd, rec, 3), 3);
  ASSERT_EQ(op(fd, MTWEOF, 1), 0);
  EXPECT_EQ(status(fd).mt_fileno, 1);
  ASSERT_EQ(win32_tape::tape_write(fd, "three", 5), 5);
  ASSERT_EQ(op(fd, MTWEOF, 1), 0);
  // The tape now holds one, two, mark, three, mark, and the reads below walk through it in that
  // order.
  ASSERT_EQ(op(fd, MTREW, 1), 0);
  struct mtget g = status(fd);
  EXPECT_EQ(g.mt_fileno, 0);
  EXPECT_EQ(g.mt_blkno, 0);
  EXPECT_TRUE(g.mt_gstat & 0x40000000);  // beginning of tape
  EXPECT_TRUE(g.mt_gstat & 0x01000000);  // on line

  int n;
  EXPECT_EQ(read_one(fd, &n), "one");
  // A record larger than the buffer is ENOMEM, as the tape interface says
  // (spacing forward by reads counts it as a record), and is passed over.
  char small[2];
  errno = 0;
  EXPECT_EQ(win32_tape::tape_read(fd, small, sizeof(small)), -1);
  EXPECT_EQ(errno, ENOMEM);
  // The failed read left the head after "two", so one record back is needed to read it again with
  // a large enough buffer.
  ASSERT_EQ(op(fd, MTBSR, 1), 0);
  EXPECT_EQ(read_one(fd, &n), "two");
  read_one(fd, &n);
  EXPECT_EQ(n, 0);  // the file mark
  EXPECT_TRUE(status(fd).mt_gstat & 0x80000000);
  EXPECT_EQ(read_one(fd, &n), "three");
  read_one(fd, &n);
  EXPECT_EQ(n, 0);
  // The second mark and the end of data both read as 0; the status bit checked next tells them
  // apart.
  read_one(fd, &n);
  EXPECT_EQ(n, 0);  // end of data
  EXPECT_TRUE(status(fd).mt_gstat & 0x08000000);

  drive.no_media = true;
  read_one(fd, &n);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ENOMEDIUM);
  EXPECT_TRUE(status(fd).mt_gstat & 0x00040000);  // door open
}

TEST_F(Win32Tape, OperationsKeepTheFileNumber) {
  int fd = win32_tape::tape_open("Tape0", 0, 0);
  for (int f = 0; f < 3; f++) {
    for (int r = 0; r < 2; r++) win32_tape::tape_write(fd, "data", 4);
    op(fd, MTWEOF, 1);
  }
  op(fd, MTREW, 1);
  // The tape is three files of two records, with marks at 2, 5 and 8. Each step starts where the
  // last one ended: the head goes to 3, 4, 6, 5, 0, 3 and 9. The expected block number counts from
  // the start of the current file.
  struct {
    int code, count, ret;
    int fileno, blkno;
  } steps[] = {
      {MTFSF, 1, 0, 1, 0}, {MTFSR, 1, 0, 1, 1}, {MTFSF, 1, 0, 2, 0},
      {MTBSF, 1, 0, 1, -1},  // the start of file 1 is not known after spacing back
      {MTREW, 1, 0, 0, 0},  {MTFSR, 3, -1, 1, 0},  // runs over the mark into file 1
      {MTEOM, 1, 0, 3, 0},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.code);
    EXPECT_EQ(op(fd, s.code, s.count), s.ret);
    struct mtget g = status(fd);
    EXPECT_EQ(g.mt_fileno, s.fileno);
    EXPECT_EQ(g.mt_blkno, s.blkno);
  }
  EXPECT_TRUE(status(fd).mt_gstat & 0x08000000);  // MTEOM ends at the end of data
  for (int code : {14, 17, 19, 21, 35, 99}) {
    EXPECT_EQ(op(fd, code, 1), -1);
    EXPECT_EQ(errno, ENOTTY) << code;
  }
  EXPECT_EQ(win32_tape::tape_ioctl(fd, 0x1234, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  // In file 0 the block number within the file and the one from the start of the tape agree, so
  // both queries expect 2.
  op(fd, MTREW, 1);
  op(fd, MTFSR, 2);
  EXPECT_EQ(op(fd, MTTELL, 0), 2);  // MTTELL returns the block number
  struct mtpos p;
  EXPECT_EQ(win32_tape::tape_ioctl(fd, MTIOCPOS, &p), 0);
  EXPECT_EQ(p.mt_blkno, 2);
}

TEST_F(Win32Tape, EndOfMediumOnWrite) {
  drive.capacity = 1;
  int fd = win32_tape::tape_open("Tape0", 0, 0);
  EXPECT_EQ(win32_tape::tape_write(fd, "a", 1), 1);
  EXPECT_EQ(win32_tape::tape_write(fd, "b", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  // The refused write shows in the drive status as well as in errno.
  EXPECT_TRUE(status(fd).mt_gstat & 0x20000000);
}

TEST_F(Win32Tape, DensityAndBlockSize) {
  uint32_t density = 0, bs = 0;
  // Called with the bare handle and no open, which works because the fakes ignore the handle they
  // are given.
  EXPECT_EQ(win32_tape::GetDensityBlockSize(kHandle, &density, &bs), 0u);
  EXPECT_EQ(bs, 6u * 1024);
  EXPECT_EQ(density, 0x45u);
  EXPECT_GT(drive.media_types_calls, 1);  // the buffer grew until the answer fitted
  int fd = win32_tape::tape_open("Tape0", 0, 0);
  // The register holds the density in its top byte and the block size in the lower 24 bits: 0x45
  // and 6144 make 0x45001800.
  EXPECT_EQ(status(fd).mt_dsreg, (long)(0x45u << 24 | 6u * 1024));

  drive.mounted = false;
  EXPECT_EQ(win32_tape::GetDensityBlockSize(kHandle, &density, &bs), WIN_ERROR_NO_MEDIA_IN_DRIVE);
  EXPECT_EQ(status(fd).mt_dsreg, 512);  // the drive's default block size
  drive.is_tape = false;
  EXPECT_EQ(win32_tape::GetDensityBlockSize(kHandle, &density, &bs), WIN_ERROR_BAD_DEVICE);
}

TEST_F(Win32Tape, PositionFromTheShortForm) {
  // With the long form refused, the position has to come from the short one: block 3 is known, but
  // the file number must be marked as not valid.
  drive.long_form = false;
  int fd = win32_tape::tape_open("Tape0", 0, 0);
  for (int r = 0; r < 3; r++) win32_tape::tape_write(fd, "x", 1);
  _TAPE_POSITION_INFO info;
  win32_tape::GetTapePositionInfo(kHandle, &info);
  EXPECT_TRUE(info.BlockNumberValid);
  EXPECT_EQ(info.BlockNumber, 3u);
  EXPECT_FALSE(info.FileSetValid);
}

TEST_F(Win32Tape, DeviceWritesAndReadsThroughTheBinding) {
  // From here the daemon's own device code runs on the simulated drive, so the driver has to be in
  // place before the device is made and opened.
  set_tape_driver(win32_tape::driver());
  TestDevRes res("Drive-0", "Tape0", DEV_TYPE_TAPE, TAPE_DEFAULT_CAPS);
  res.res.max_block_size = 1024;
  DEVICE* dev = init_dev(nullptr, &res.res);
  ASSERT_NE(dev, nullptr);
  DCR* dcr = make_dcr(dev, nullptr);
  ASSERT_GE(dev->open(dcr, OPEN_READ_WRITE), 0) << dev->errmsg;
  dev->set_state(ST_APPEND);
  DEV_RECORD* rec = pattern_record(1, STREAM_FILE_DATA, 300);
  ASSERT_TRUE(write_record_to_block(dcr->block, rec));
  ASSERT_TRUE(write_block_to_dev(dcr)) << dev->errmsg;
  ASSERT_TRUE(dev->weof(1));
  // The tape holds one block and one mark. After the rewind, reading that block back and moving to
  // the end of data must leave the device in file 1.
  ASSERT_TRUE(dev->rewind(dcr));
  ASSERT_TRUE(read_block_from_dev(dcr, false)) << dev->errmsg;
  DEV_RECORD* got = new_record();
  ASSERT_TRUE(read_record_from_block(dcr, dcr->block, got));
  EXPECT_EQ(memcmp(got->data, rec->data, 300), 0);
  EXPECT_TRUE(dev->eod(dcr)) << dev->errmsg;
  EXPECT_EQ(dev->file, 1u);
  free_record(rec);
  free_record(got);
  // Taken down in the reverse order of creation: the DCR, then its device, and the driver last,
  // once no device made with it is left.
  destroy_dcr(dcr);
  dev->term();
  set_tape_driver(nullptr);
}
