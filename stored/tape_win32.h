// Windows binding of the tape interface: the Unix magnetic-tape calls on top
// of the Win32 tape API, reached through a table of its functions.
#pragma once

#include <sys/mtio.h>

#include <cstdint>

#include "stored/tape_io.h"

// Win32 types as the binding uses them; the Windows build fills the table
// with the real functions, tests with a simulated drive.
typedef void* WIN_HANDLE;
#define WIN_INVALID_HANDLE_VALUE ((WIN_HANDLE)(intptr_t)-1)

struct WIN_TAPE_GET_DRIVE_PARAMETERS {
  uint8_t ECC, Compression, DataPadding, ReportSetmarks;
  uint32_t DefaultBlockSize, MaximumBlockSize, MinimumBlockSize, MaximumPartitionCount;
  uint32_t FeaturesLow, FeaturesHigh, EOTWarningZoneSize;
};
struct WIN_TAPE_SET_DRIVE_PARAMETERS {
  uint8_t ECC, Compression, DataPadding, ReportSetmarks;
  uint32_t EOTWarningZoneSize;
};
struct WIN_TAPE_GET_MEDIA_PARAMETERS {
  int64_t Capacity, Remaining;
  uint32_t BlockSize, PartitionCount;
  uint8_t WriteProtected;
};
struct WIN_TAPE_SET_MEDIA_PARAMETERS {
  uint32_t BlockSize;
};

// SCSI pass-through request with room for the sense and data bytes of a
// READ POSITION command.
struct WIN_SCSI_PASS_THROUGH {
  uint16_t Length;
  uint8_t ScsiStatus, PathId, TargetId, Lun, CdbLength, SenseInfoLength, DataIn;
  uint32_t DataTransferLength, TimeOutValue;
  uintptr_t DataBufferOffset;
  uint32_t SenseInfoOffset;
  uint8_t Cdb[16];
};
struct WIN_SCSI_READ_POSITION {
  WIN_SCSI_PASS_THROUGH spt;
  uint32_t filler;
  uint8_t sense[28];
  uint8_t data[32];
};

// One entry of the storage media types answer (tape view of the union).
struct WIN_DEVICE_MEDIA_INFO {
  union {
    struct {
      uint32_t MediaType;
      uint32_t MediaCharacteristics;
      uint32_t CurrentBlockSize;
      uint32_t BusType;
      uint8_t MediumType;
      uint8_t DensityCode;
    } TapeInfo;
    alignas(8) uint8_t raw[32];
  };
};
struct WIN_GET_MEDIA_TYPES {
  uint32_t DeviceType;
  uint32_t MediaInfoCount;
  WIN_DEVICE_MEDIA_INFO MediaInfo[1];
};

// Win32 constants the binding passes and tests.
enum : uint32_t {
  WIN_GENERIC_READ_WRITE = 0xC0000000u,
  WIN_OPEN_EXISTING = 3,
  WIN_TAPE_REWIND = 0,
  WIN_TAPE_ABSOLUTE_BLOCK = 1,
  WIN_TAPE_LOGICAL_BLOCK = 2,
  WIN_TAPE_SPACE_END_OF_DATA = 4,
  WIN_TAPE_SPACE_RELATIVE_BLOCKS = 5,
  WIN_TAPE_SPACE_FILEMARKS = 6,
  WIN_TAPE_SPACE_SETMARKS = 8,
  WIN_TAPE_SETMARKS = 0,
  WIN_TAPE_FILEMARKS = 1,
  WIN_TAPE_LOAD = 0,
  WIN_TAPE_UNLOAD = 1,
  WIN_TAPE_TENSION = 2,
  WIN_TAPE_LOCK = 3,
  WIN_TAPE_UNLOCK = 4,
  WIN_TAPE_ERASE_LONG = 1,
  WIN_GET_TAPE_MEDIA_INFORMATION = 0,
  WIN_GET_TAPE_DRIVE_INFORMATION = 1,
  WIN_SET_TAPE_MEDIA_INFORMATION = 0,
  WIN_SET_TAPE_DRIVE_INFORMATION = 1,
  WIN_TAPE_LOGICAL_POSITION = 1,
  WIN_TAPE_INITIATOR_PARTITIONS = 2,
  WIN_IOCTL_SCSI_PASS_THROUGH = 0x4D004,
  WIN_IOCTL_STORAGE_GET_MEDIA_TYPES_EX = 0x2D0C04,
  WIN_FILE_DEVICE_TAPE = 0x1F,
  WIN_MEDIA_CURRENTLY_MOUNTED = 0x80000000u,
  WIN_BUS_TYPE_SCSI = 1,
};

// Win32 error numbers the binding maps.
enum : uint32_t {
  WIN_ERROR_FILE_NOT_FOUND = 2,
  WIN_ERROR_PATH_NOT_FOUND = 3,
  WIN_ERROR_TOO_MANY_OPEN_FILES = 4,
  WIN_ERROR_ACCESS_DENIED = 5,
  WIN_ERROR_INVALID_HANDLE = 6,
  WIN_ERROR_OUTOFMEMORY = 14,
  WIN_ERROR_LOCK_VIOLATION = 33,
  WIN_ERROR_FILE_EXISTS = 80,
  WIN_ERROR_INVALID_PARAMETER = 87,
  WIN_ERROR_DISK_FULL = 112,
  WIN_ERROR_INSUFFICIENT_BUFFER = 122,
  WIN_ERROR_MORE_DATA = 234,
  WIN_ERROR_END_OF_MEDIA = 1100,
  WIN_ERROR_FILEMARK_DETECTED = 1101,
  WIN_ERROR_NO_DATA_DETECTED = 1104,
  WIN_ERROR_NO_MEDIA_IN_DRIVE = 1112,
  WIN_ERROR_BAD_DEVICE = 1200,
};

// The Win32 calls the binding makes. Functions returning uint32_t return a
// Win32 error number (0 = success); the int ones are Win32 BOOLs.
struct WIN32_TAPE_API {
  WIN_HANDLE (*CreateFileA)(const char* name, uint32_t access, uint32_t share, void* security,
                            uint32_t disposition, uint32_t flags, WIN_HANDLE template_file);
  int (*CloseHandle)(WIN_HANDLE h);
  int (*ReadFile)(WIN_HANDLE h, void* buf, uint32_t count, uint32_t* done, void* overlapped);
  int (*WriteFile)(WIN_HANDLE h, const void* buf, uint32_t count, uint32_t* done, void* overlapped);
  uint32_t (*GetLastError)();
  uint32_t (*SetTapePosition)(WIN_HANDLE h, uint32_t method, uint32_t partition, uint32_t offset_low,
                              uint32_t offset_high, int immediate);
  uint32_t (*GetTapePosition)(WIN_HANDLE h, uint32_t type, uint32_t* partition, uint32_t* offset_low,
                              uint32_t* offset_high);
  uint32_t (*WriteTapemark)(WIN_HANDLE h, uint32_t type, uint32_t count, int immediate);
  uint32_t (*PrepareTape)(WIN_HANDLE h, uint32_t operation, int immediate);
  uint32_t (*EraseTape)(WIN_HANDLE h, uint32_t type, int immediate);
  uint32_t (*GetTapeParameters)(WIN_HANDLE h, uint32_t operation, uint32_t* size, void* info);
  uint32_t (*SetTapeParameters)(WIN_HANDLE h, uint32_t operation, void* info);
  uint32_t (*GetTapeStatus)(WIN_HANDLE h);
  uint32_t (*CreateTapePartition)(WIN_HANDLE h, uint32_t method, uint32_t count, uint32_t size);
  int (*DeviceIoControl)(WIN_HANDLE h, uint32_t code, void* in, uint32_t in_size, void* out,
                         uint32_t out_size, uint32_t* returned, void* overlapped);
};

// What GetTapePositionInfo learns from the drive.
struct _TAPE_POSITION_INFO {
  bool AtPartitionStart;
  bool AtPartitionEnd;
  bool BlockNumberValid;
  bool FileSetValid;
  uint32_t PartitionNumber;
  uint64_t BlockNumber;
  uint64_t FileNumber;
  uint64_t SetNumber;
};

namespace win32_tape {

// Number of drives open at once; descriptors run from 3 to 18.
constexpr int TAPE_SLOTS = 16;
constexpr int FIRST_TAPE_FD = 3;

// Selects the Win32 calls the binding makes (the table must outlive its use)
// and frees every slot. Not thread safe: call before any drive is opened.
void set_api(const WIN32_TAPE_API* api);

// The binding as a tape driver, for set_tape_driver.
const TAPE_DRIVER* driver();

// The Unix calls, each as tape_io.h describes them.
int tape_open(const char* name, int flags, int mode);
int tape_read(int fd, void* buffer, unsigned int count);
int tape_write(int fd, const void* buffer, unsigned int count);
int tape_close(int fd);
int tape_ioctl(int fd, unsigned long request, void* arg);
int tape_op(int fd, struct mtop* mt_com);
int tape_get(int fd, struct mtget* mt_get);
int tape_pos(int fd, struct mtpos* mt_pos);

// The drive's position by SCSI READ POSITION (long form, else short form);
// a cleared record when the drive answers neither. Always 0.
uint32_t GetTapePositionInfo(WIN_HANDLE h, _TAPE_POSITION_INFO* info);
// Density code and current block size of the mounted medium: 0, or a Win32
// error (1200 not a tape, 1112 no medium mounted).
uint32_t GetDensityBlockSize(WIN_HANDLE h, uint32_t* density, uint32_t* block_size);

}  // namespace win32_tape
