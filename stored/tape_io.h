// The tape interface: open, read, write, ioctl and close of a tape drive by
// descriptor, through the Unix magnetic-tape requests (<sys/mtio.h>).
#pragma once

#include <sys/mtio.h>

#include <cstddef>

// A tape driver binding. The native binding maps one to one onto the
// system's driver; tests install a virtual drive with the same semantics.
struct TAPE_DRIVER {
  int (*open)(const char* name, int flags, int mode);
  int (*read)(int fd, void* buffer, unsigned int count);
  int (*write)(int fd, const void* buffer, unsigned int count);
  int (*ioctl)(int fd, unsigned long request, void* arg);
  int (*close)(int fd);
};

// Selects the binding the tape_* calls use; null restores the native one.
// Not thread safe: call before any tape is opened.
void set_tape_driver(const TAPE_DRIVER* driver);

// Opens a drive; returns a descriptor, or -1 with errno.
int tape_open(const char* name, int flags, int mode);

// Reads one tape record of at most count bytes: the bytes read, 0 at a file
// mark or the end of data, -1 with errno (ENOMEM: the record is larger than
// count).
int tape_read(int fd, void* buffer, unsigned int count);

// Writes one tape record: the bytes written, or -1 with errno (ENOSPC at the
// end of the medium).
int tape_write(int fd, const void* buffer, unsigned int count);

// MTIOCTOP (struct mtop*), MTIOCGET (struct mtget*), MTIOCPOS (struct mtpos*);
// 0 or -1 with errno (ENOTTY for an operation the drive does not support).
int tape_ioctl(int fd, unsigned long request, void* arg);

// Closes the drive: 0 or -1 with errno.
int tape_close(int fd);

// Issues one MTIOCTOP operation with a count.
int tape_op(int fd, int op, int count);
