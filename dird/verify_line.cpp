// Verify lines from the File daemon: the attribute and digest lines a verify reads, scanned within the message.
#include "dird/verify_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The next blank-delimited word of [*p, end) into [word, word+cap); false
// when there is none or it is longer than cap - 1.
bool next_word(const char** p, const char* end, char* word, size_t cap) {
  while (*p < end && (**p == ' ' || **p == '\t')) (*p)++;
  const char* start = *p;
  while (*p < end && **p != ' ' && **p != '\t' && **p != '\n' && **p != '\0') (*p)++;
  const size_t n = size_t(*p - start);
  if (n == 0 || n >= cap) return false;
  memcpy(word, start, n);
  word[n] = 0;
  return true;
}

bool to_long(const char* text, long* v) {
  char* endp = nullptr;
  errno = 0;
  *v = strtol(text, &endp, 10);
  return errno == 0 && endp != text && *endp == 0;
}

}  // namespace

bool verify_attribute_stream(int stream) { return stream == 1 || stream == 5; }

bool scan_verify_line(const char* msg, int32_t len, VerifyLine* out, int* fields, char* err, int errlen) {
  *fields = 0;
  out->fname = out->attr = nullptr;
  out->attr_len = 0;
  out->word[0] = 0;
  if (!msg || len <= 0) {
    snprintf(err, errlen, "empty line");
    return false;
  }
  const char* p = msg;
  const char* end = msg + len;
  char num[32];
  long stream = 0;
  if (!next_word(&p, end, num, sizeof(num)) || !to_long(num, &out->file_index)) {
    snprintf(err, errlen, "no file index");
    return false;
  }
  *fields = 1;
  if (!next_word(&p, end, num, sizeof(num)) || !to_long(num, &stream) || stream < 0 || stream > 0xffff) {
    snprintf(err, errlen, "no stream");
    return false;
  }
  out->stream = int(stream);
  *fields = 2;
  if (!next_word(&p, end, out->word, sizeof(out->word))) {
    snprintf(err, errlen, "no third word of at most 100 characters");
    return false;
  }
  *fields = 3;
  if (!verify_attribute_stream(out->stream)) return true;
  // One blank after the word, then "name\0attributes", all inside the message;
  // the attributes end at the end of the message or at a null.
  if (p >= end || *p != ' ') {
    snprintf(err, errlen, "no file name");
    return false;
  }
  const char* name = p + 1;
  const char* name_end = static_cast<const char*>(memchr(name, 0, size_t(end - name)));
  if (!name_end) {
    snprintf(err, errlen, "file name without its terminating null");
    return false;
  }
  const char* attr = name_end + 1;
  const char* attr_null = attr < end ? static_cast<const char*>(memchr(attr, 0, size_t(end - attr))) : nullptr;
  const char* attr_end = attr_null ? attr_null : end;
  if (attr_end <= attr) {
    snprintf(err, errlen, "no attributes after the file name");
    return false;
  }
  out->fname = name;
  out->attr = attr;
  out->attr_len = size_t(attr_end - attr);
  return true;
}
