// Tape interface of the Windows build: the Win32 tape binding
// (stored/tape_win32) over the real Win32 tape calls is the native binding;
// tests may still install another one with set_tape_driver.
#ifdef _WIN32
#include <windows.h>

#include "stored/tape_io.h"
#include "stored/tape_win32.h"

namespace {

// Routes the tape calls on Windows to the binding a caller has installed or, when there is none,
// to the win32_tape driver, which reaches Windows through the table of lambdas here. The lambdas
// convert handles and DWORD counts and hand results and error codes back unchanged. The first tape
// call made without an installed binding gives that table to win32_tape, once per process.
HANDLE h_of(WIN_HANDLE h) { return static_cast<HANDLE>(h); }

// The real Win32 calls in the table's shape; the types of tape_win32.h are
// laid out as the Win32 structures they stand for.
const WIN32_TAPE_API kWin32Api = {
    [](const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition, uint32_t flags,
       WIN_HANDLE tmpl) -> WIN_HANDLE {
      return CreateFileA(name, access, share, static_cast<LPSECURITY_ATTRIBUTES>(security), disposition, flags,
                         h_of(tmpl));
    },
    [](WIN_HANDLE h) -> int { return CloseHandle(h_of(h)); },
    [](WIN_HANDLE h, void* buf, uint32_t count, uint32_t* done, void* ov) -> int {
      // DWORD is unsigned long, which the compiler treats as a different type from uint32_t, so
      // the count passes through a local. It is copied out on failure as well.
      DWORD n = 0;
      BOOL ok = ReadFile(h_of(h), buf, count, &n, static_cast<LPOVERLAPPED>(ov));
      *done = n;
      // Keep other Win32 calls out from between ReadFile and this return: win32_tape asks for the
      // last error through a separate table entry, and they could overwrite it.
      return ok;
    },
    [](WIN_HANDLE h, const void* buf, uint32_t count, uint32_t* done, void* ov) -> int {
      DWORD n = 0;
      BOOL ok = WriteFile(h_of(h), buf, count, &n, static_cast<LPOVERLAPPED>(ov));
      *done = n;
      return ok;
    },
    []() -> uint32_t { return GetLastError(); },
    [](WIN_HANDLE h, uint32_t method, uint32_t partition, uint32_t lo, uint32_t hi, int immediate) -> uint32_t {
      return SetTapePosition(h_of(h), method, partition, lo, hi, immediate);
    },
    [](WIN_HANDLE h, uint32_t type, uint32_t* partition, uint32_t* lo, uint32_t* hi) -> uint32_t {
      DWORD p = 0, l = 0, u = 0;
      DWORD rc = GetTapePosition(h_of(h), type, &p, &l, &u);
      *partition = p;
      *lo = l;
      *hi = u;
      return rc;
    },
    [](WIN_HANDLE h, uint32_t type, uint32_t count, int immediate) -> uint32_t {
      return WriteTapemark(h_of(h), type, count, immediate);
    },
    [](WIN_HANDLE h, uint32_t op, int immediate) -> uint32_t { return PrepareTape(h_of(h), op, immediate); },
    [](WIN_HANDLE h, uint32_t type, int immediate) -> uint32_t { return EraseTape(h_of(h), type, immediate); },
    [](WIN_HANDLE h, uint32_t op, uint32_t* size, void* info) -> uint32_t {
      // The size goes both ways: on entry it tells Windows how much room info has, so it must be
      // loaded before the call.
      DWORD n = *size;
      DWORD rc = GetTapeParameters(h_of(h), op, &n, info);
      *size = n;
      return rc;
    },
    [](WIN_HANDLE h, uint32_t op, void* info) -> uint32_t { return SetTapeParameters(h_of(h), op, info); },
    [](WIN_HANDLE h) -> uint32_t { return GetTapeStatus(h_of(h)); },
    [](WIN_HANDLE h, uint32_t method, uint32_t count, uint32_t size) -> uint32_t {
      return CreateTapePartition(h_of(h), method, count, size);
    },
    [](WIN_HANDLE h, uint32_t code, void* in, uint32_t in_size, void* out, uint32_t out_size, uint32_t* returned,
       void* ov) -> int {
      DWORD n = 0;
      BOOL ok = DeviceIoControl(h_of(h), code, in, in_size, out, out_size, &n, static_cast<LPOVERLAPPED>(ov));
      *returned = n;
      return ok;
    },
};

// The Win32 binding with the real calls, selected on first use.
const TAPE_DRIVER* native_driver() {
  // A function-local static is initialised once, even when several threads race to the first tape
  // call. That matters because set_api empties the slot table, and a second run would forget
  // drives already open.
  static const TAPE_DRIVER* d = [] {
    win32_tape::set_api(&kWin32Api);
    return win32_tape::driver();
  }();
  return d;
}

const TAPE_DRIVER* driver = nullptr;

const TAPE_DRIVER* current() { return driver ? driver : native_driver(); }

}  // namespace

// Null is stored as it is; current() then picks the Win32 binding.
void set_tape_driver(const TAPE_DRIVER* d) { driver = d; }

int tape_open(const char* name, int flags, int mode) { return current()->open(name, flags, mode); }
int tape_read(int fd, void* buffer, unsigned int count) { return current()->read(fd, buffer, count); }
int tape_write(int fd, const void* buffer, unsigned int count) { return current()->write(fd, buffer, count); }
int tape_ioctl(int fd, unsigned long request, void* arg) { return current()->ioctl(fd, request, arg); }
int tape_close(int fd) { return current()->close(fd); }

int tape_op(int fd, int op, int count) {
  struct mtop mt_com;
  mt_com.mt_op = (short)op;
  mt_com.mt_count = count;
  return tape_ioctl(fd, MTIOCTOP, &mt_com);
}
#endif  // _WIN32
