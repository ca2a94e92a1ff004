// LStat encoder and strict decoder.
#include "lib/attr_codec.h"

#include <cstring>

#include "lib/base64.h"

namespace {

// Stores `v` into `out` when the field type can hold it. The encoder casts
// each field to int64, so an unsigned 64-bit field may arrive as a negative
// number; accepting exactly the values that convert back keeps every encoded
// text decodable and refuses out-of-range ones.
template <class T>
bool fits(int64_t v, T& out) {
  T t = static_cast<T>(v);
  if (static_cast<int64_t>(t) != v) {
    return false;
  }
  out = t;
  return true;
}

// Windows' stat has 16-bit inode, link, user and group fields and a 32-bit
// device: the values of a Linux client are kept there cut to the field (the
// catalog keeps the encoded text whole). Elsewhere a value that does not fit
// is refused like any other.
#ifdef _WIN32
constexpr bool kNarrowIdFields = true;
#else
constexpr bool kNarrowIdFields = false;
#endif
template <class T>
bool fits_id(int64_t v, T& out) {
  if constexpr (kNarrowIdFields) {
    out = static_cast<T>(v);
    return true;
  }
  return fits(v, out);
}

// The block size and block count of a stat; a platform whose stat has
// neither (Windows) encodes 0 and ignores what it decodes for them.
template <class S>
int64_t st_blksize_of(const S& st) {
  if constexpr (requires { st.st_blksize; }) return int64_t(st.st_blksize);
  return 0;
}
template <class S>
int64_t st_blocks_of(const S& st) {
  if constexpr (requires { st.st_blocks; }) return int64_t(st.st_blocks);
  return 0;
}
template <class S>
bool fits_blksize(int64_t v, S& st) {
  if constexpr (requires { st.st_blksize; }) return fits(v, st.st_blksize);
  return true;
}
template <class S>
bool fits_blocks(int64_t v, S& st) {
  if constexpr (requires { st.st_blocks; }) return fits(v, st.st_blocks);
  return true;
}

}  // namespace

int to_base64(int64_t value, char* where) {
  char tmp[12];
  int n = 0;
  uint64_t mag = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  do {
    tmp[n++] = base64_digits[mag & 63];
    mag >>= 6;
  } while (mag != 0);
  int len = 0;
  if (value < 0) {
    where[len++] = '-';
  }
  while (n > 0) {
    where[len++] = tmp[--n];
  }
  where[len] = '\0';
  return len;
}

bool from_base64(const char*& p, int64_t* value) {
  const char* s = p;
  bool neg = false;
  if (*s == '-') {
    neg = true;
    s++;
  }
  if (base64_digit_value(static_cast<unsigned char>(*s)) < 0) {
    return false;
  }
  uint64_t mag = 0;
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (int d; (d = base64_digit_value(static_cast<unsigned char>(*s))) >= 0; s++) {
    if (mag > (limit - uint64_t(d)) / 64) {
      return false;
    }
    mag = mag * 64 + uint64_t(d);
  }
  *value = neg ? int64_t(uint64_t(0) - mag) : int64_t(mag);
  p = s;
  return true;
}

void encode_stat(char* buf, const struct stat* st, int32_t LinkFI, int32_t data_stream) {
  const int64_t fields[16] = {
      int64_t(st->st_dev),     int64_t(st->st_ino),   int64_t(st->st_mode),  int64_t(st->st_nlink),
      int64_t(st->st_uid),     int64_t(st->st_gid),   int64_t(st->st_rdev),  int64_t(st->st_size),
      st_blksize_of(*st),      st_blocks_of(*st), int64_t(st->st_atime), int64_t(st->st_mtime),
      int64_t(st->st_ctime),   int64_t(LinkFI),       0,                     int64_t(data_stream)};
  char* p = buf;
  for (int i = 0; i < 16; i++) {
    if (i > 0) {
      *p++ = ' ';
    }
    p += to_base64(fields[i], p);
  }
}

bool decode_stat(const char* buf, struct stat* st, int32_t* LinkFI, int32_t* data_stream) {
  int64_t v[16];
  const char* p = buf;
  for (int i = 0; i < 16; i++) {
    if (i > 0 && *p++ != ' ') {
      return false;
    }
    if (!from_base64(p, &v[i])) {
      return false;
    }
  }
  if (*p != '\0') {
    return false;
  }
  std::memset(st, 0, sizeof *st);
  int32_t link = 0, stream = 0;
  time_t at, mt, ct;
  bool ok = fits_id(v[0], st->st_dev) && fits_id(v[1], st->st_ino) && fits(v[2], st->st_mode) &&
            fits_id(v[3], st->st_nlink) && fits_id(v[4], st->st_uid) && fits_id(v[5], st->st_gid) &&
            fits_id(v[6], st->st_rdev) && fits(v[7], st->st_size) && fits_blksize(v[8], *st) &&
            fits_blocks(v[9], *st) && fits(v[10], at) && fits(v[11], mt) && fits(v[12], ct) &&
            fits(v[13], link) && fits(v[15], stream);  // flags (v[14]): no use here
  if (!ok) {
    return false;
  }
  st->st_atime = at;
  st->st_mtime = mt;
  st->st_ctime = ct;
  *LinkFI = link;
  if (data_stream != nullptr) {
    *data_stream = stream;
  }
  return true;
}

int32_t decode_LinkFI(const char* buf, struct stat* st) {
  int32_t link = 0;
  if (!decode_stat(buf, st, &link)) {
    return 0;
  }
  return link;
}

char* encode_mode(mode_t mode, char* buf) {
  char* p = buf;
  *p++ = S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : S_ISCHR(mode) ? 'c' : S_ISBLK(mode) ? 'b'
       : S_ISFIFO(mode) ? 'p' : S_ISSOCK(mode) ? 's' : '-';
  // For each of owner, group, other: read, write, and execute combined with
  // the set-uid, set-gid or sticky bit.
  const struct {
    mode_t r, w, x, special;
    char on, off;
  } who[3] = {{S_IRUSR, S_IWUSR, S_IXUSR, S_ISUID, 's', 'S'},
              {S_IRGRP, S_IWGRP, S_IXGRP, S_ISGID, 's', 'S'},
              {S_IROTH, S_IWOTH, S_IXOTH, S_ISVTX, 't', 'T'}};
  for (const auto& w : who) {
    *p++ = (mode & w.r) ? 'r' : '-';
    *p++ = (mode & w.w) ? 'w' : '-';
    if (mode & w.special) {
      *p++ = (mode & w.x) ? w.on : w.off;
    } else {
      *p++ = (mode & w.x) ? 'x' : '-';
    }
  }
  *p = '\0';
  return buf;
}
