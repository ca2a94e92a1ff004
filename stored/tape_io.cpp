// Tape interface: the native Linux magnetic-tape binding and the binding switch.
#include "stored/tape_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Sends each tape call through one table pointer, which starts at the plain system calls and can
// be swapped before the first open, since a descriptor only means something to the table that
// issued it.
int native_open(const char* name, int flags, int mode) { return ::open(name, flags, mode); }
int native_read(int fd, void* buffer, unsigned int count) { return (int)::read(fd, buffer, count); }
int native_write(int fd, const void* buffer, unsigned int count) { return (int)::write(fd, buffer, count); }
int native_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int native_close(int fd) { return ::close(fd); }

const TAPE_DRIVER native_driver = {native_open, native_read, native_write, native_ioctl, native_close};
const TAPE_DRIVER* driver = &native_driver;

}  // namespace

// The pointer is never null: a null argument puts the native table back, so the calls below use it
// without a test.
void set_tape_driver(const TAPE_DRIVER* d) { driver = d ? d : &native_driver; }

int tape_open(const char* name, int flags, int mode) { return driver->open(name, flags, mode); }
int tape_read(int fd, void* buffer, unsigned int count) { return driver->read(fd, buffer, count); }
int tape_write(int fd, const void* buffer, unsigned int count) { return driver->write(fd, buffer, count); }
int tape_ioctl(int fd, unsigned long request, void* arg) { return driver->ioctl(fd, request, arg); }
int tape_close(int fd) { return driver->close(fd); }

// Goes through tape_ioctl rather than the system call, so an installed binding sees the operation
// too.
int tape_op(int fd, int op, int count) {
  struct mtop mt_com;
  mt_com.mt_op = (short)op;
  mt_com.mt_count = count;
  return tape_ioctl(fd, MTIOCTOP, &mt_com);
}
