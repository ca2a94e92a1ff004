// The bootstrap parser: one directive a line ("keyword = value"); "volume"
// starts an entry, every other directive fills the current one.
#include "stored/bsr.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "lib/berrno.h"
#include "lib/jcr.h"
#include "lib/lex.h"
#include "lib/message.h"

namespace {

// Appends `item` at the end of the list starting at `head`.
template <typename T>
void append_item(T*& head, T* item) {
  T** at = &head;
  while (*at) at = &(*at)->next;
  *at = item;
}

template <typename T>
void free_bsr_item(T* item) {
  while (item) {
    T* next = item->next;
    delete item;
    item = next;
  }
}

// Scan errors of a bootstrap: one fatal message naming the place. The job
// fails, never the daemon.
void s_err(const char* file, int line, LEX* lc, const char* msg, ...) {
  char buf[500];
  va_list ap;
  va_start(ap, msg);
  vsnprintf(buf, sizeof(buf), msg, ap);
  va_end(ap);
  JCR* jcr = lc ? static_cast<JCR*>(lc->caller_ctx) : nullptr;
  const char* fmt = "Bootstrap file error: %s\n            : Line %d, col %d of file %s\n%s\n";
  if (!lc) {
    if (jcr) Jmsg(jcr, MSG_FATAL, 0, "Bootstrap file error: %s\n", buf);
    else Emsg(MSG_ERROR, 0, "Bootstrap file error: %s\n", buf);
    return;
  }
  (void)file;
  (void)line;
  if (jcr) {
    Jmsg(jcr, MSG_FATAL, 0, fmt, buf, lc->line_no, lc->col_no, lc->fname, lc->line);
  } else {
    // A daemon fatal message would not end the daemon, but an error is what
    // it is without a job to fail.
    Emsg(MSG_ERROR, 0, fmt, buf, lc->line_no, lc->col_no, lc->fname, lc->line);
  }
}

// Copies the token text into a name field; a text that does not fit is a
// parse error, never silently cut.
bool store_name(LEX* lc, const char* what, const char* text, size_t len, char* field) {
  if (len >= MAX_NAME_LENGTH) {
    scan_err(lc, "%s too long (at most %d characters): %.40s...", what, MAX_NAME_LENGTH - 1, text);
    return false;
  }
  memcpy(field, text, len);
  field[len] = 0;
  return true;
}

// Reads the token after a list value: a comma asks for another value; any
// other token (normally the line end) ends the list and is consumed.
bool list_goes_on(LEX* lc) { return lex_get_token(lc, T_ANY) == T_LIST_COMMA; }

BSR* new_bsr() { return new BSR{}; }

BSR* store_vol(LEX* lc, BSR* bsr) {
  if (lex_get_token(lc, T_ANY_STRING) == T_FAILED) return nullptr;
  if (bsr->volume) {
    bsr->next = new_bsr();
    bsr = bsr->next;
  }
  const char* p = lc->str;
  while (*p) {
    const char* bar = strchr(p, '|');
    size_t len = bar ? (size_t)(bar - p) : strlen(p);
    if (len == 0) break;  // an empty piece ends the list
    BSR_VOLUME* vol = new BSR_VOLUME{};
    append_item(bsr->volume, vol);
    if (!store_name(lc, "Volume name", p, len, vol->VolumeName)) return nullptr;
    if (!bar) break;
    p = bar + 1;
  }
  return bsr;
}

// MediaType and Device: a string for every volume of the entry.
BSR* store_volume_string(LEX* lc, BSR* bsr, const char* what, size_t offset, const char* misplaced) {
  if (lex_get_token(lc, T_ANY_STRING) == T_FAILED) return nullptr;
  if (!bsr->volume) {
    Emsg(MSG_ERROR, 0, misplaced, lc->str);
    return bsr;
  }
  for (BSR_VOLUME* vol = bsr->volume; vol; vol = vol->next) {
    if (!store_name(lc, what, lc->str, (size_t)lc->str_len, reinterpret_cast<char*>(vol) + offset)) {
      return nullptr;
    }
  }
  return bsr;
}

BSR* store_mediatype(LEX* lc, BSR* bsr) {
  return store_volume_string(lc, bsr, "MediaType", offsetof(BSR_VOLUME, MediaType),
                             "MediaType %s in bsr at inappropriate place.\n");
}

BSR* store_device(LEX* lc, BSR* bsr) {
  return store_volume_string(lc, bsr, "Device", offsetof(BSR_VOLUME, device),
                             "Device \"%s\" in bsr at inappropriate place.\n");
}

// A comma list: each value is read with request `expect` and put into a new
// item at the end of the list by `fill`, which may refuse it (false, after
// its own scan error).
template <typename T, typename F>
BSR* store_list(LEX* lc, BSR* bsr, T*& head, int expect, F fill) {
  do {
    if (lex_get_token(lc, expect) == T_FAILED) return nullptr;
    T* item = new T{};
    append_item(head, item);
    if (!fill(item)) return nullptr;
  } while (list_goes_on(lc));
  return bsr;
}

BSR* store_client(LEX* lc, BSR* bsr) {
  return store_list(lc, bsr, bsr->client, T_NAME_WORD, [lc](BSR_CLIENT* item) {
    return store_name(lc, "Client name", lc->str, (size_t)lc->str_len, item->ClientName);
  });
}

BSR* store_job(LEX* lc, BSR* bsr) {
  return store_list(lc, bsr, bsr->job, T_NAME_WORD, [lc](BSR_JOB* item) {
    return store_name(lc, "Job name", lc->str, (size_t)lc->str_len, item->Job);
  });
}

// Lists of positive ranges ("n" or "n-m").
template <typename T>
BSR* store_ranges(LEX* lc, BSR* bsr, T*& head) {
  return store_list(lc, bsr, head, T_POSITIVE_RANGE, [lc](T* item) {
    item->first = lc->pint32_val;
    item->last = lc->pint32_val2;
    return true;
  });
}

BSR* store_jobid(LEX* lc, BSR* bsr) { return store_ranges(lc, bsr, bsr->jobid); }
BSR* store_sessid(LEX* lc, BSR* bsr) { return store_ranges(lc, bsr, bsr->sessid); }
BSR* store_volfile(LEX* lc, BSR* bsr) { return store_ranges(lc, bsr, bsr->volfile); }
BSR* store_volblock(LEX* lc, BSR* bsr) { return store_ranges(lc, bsr, bsr->volblock); }

BSR* store_findex(LEX* lc, BSR* bsr) {
  return store_list(lc, bsr, bsr->fileindex, T_POSITIVE_RANGE, [lc](BSR_FINDEX* item) {
    // FileIndex is signed in records; a value beyond its range is no file.
    if (lc->pint32_val2 > (uint32_t)INT32_MAX) {
      scan_err(lc, "FileIndex %u out of range", lc->pint32_val2);
      return false;
    }
    item->first = (int32_t)lc->pint32_val;
    item->last = (int32_t)lc->pint32_val2;
    return true;
  });
}

BSR* store_sesstime(LEX* lc, BSR* bsr) {
  return store_list(lc, bsr, bsr->sesstime, T_POSITIVE_INT32, [lc](BSR_SESSTIME* item) {
    item->sesstime = lc->pint32_val;
    return true;
  });
}

BSR* store_stream(LEX* lc, BSR* bsr) {
  return store_list(lc, bsr, bsr->stream, T_SIGNED_INT32, [lc](BSR_STREAM* item) {
    item->stream = lc->int32_val;
    return true;
  });
}

BSR* store_count(LEX* lc, BSR* bsr) {
  if (lex_get_token(lc, T_POSITIVE_INT32) == T_FAILED) return nullptr;
  bsr->count = lc->pint32_val;
  scan_to_eol(lc);
  return bsr;
}

BSR* store_slot(LEX* lc, BSR* bsr) {
  if (lex_get_token(lc, T_POSITIVE_INT32) == T_FAILED) return nullptr;
  if (!bsr->volume) {
    Emsg(MSG_ERROR, 0, "Slot %d in bsr at inappropriate place.\n", (int)lc->pint32_val);
    return bsr;
  }
  bsr->volume->Slot = (int32_t)lc->pint32_val;
  scan_to_eol(lc);
  return bsr;
}

// No writer of this system produces job types or levels: the value is
// passed over with the rest of the line.
BSR* store_jobtype(LEX* lc, BSR* bsr) {
  Pmsg(0, "JobType not yet implemented\n");
  scan_to_eol(lc);
  return bsr;
}

BSR* store_joblevel(LEX* lc, BSR* bsr) {
  Pmsg(0, "JobLevel not yet implemented\n");
  scan_to_eol(lc);
  return bsr;
}

BSR* store_ignored(LEX* lc, BSR* bsr) {
  scan_to_eol(lc);
  return bsr;
}

struct KeywordRow {
  const char* name;
  BSR* (*store)(LEX* lc, BSR* bsr);
};

// Looked up in this order, without regard to case.
const KeywordRow keywords[] = {
    {"volume", store_vol},           {"mediatype", store_mediatype},
    {"client", store_client},        {"job", store_job},
    {"jobid", store_jobid},          {"count", store_count},
    {"fileindex", store_findex},     {"jobtype", store_jobtype},
    {"joblevel", store_joblevel},    {"volsessionid", store_sessid},
    {"volsessiontime", store_sesstime}, {"include", store_ignored},
    {"exclude", store_ignored},      {"volfile", store_volfile},
    {"volblock", store_volblock},    {"stream", store_stream},
    {"slot", store_slot},            {"device", store_device},
};

void set_root_flags(BSR* root) {
  root->fast_reject = true;
  root->positioning = true;
  for (BSR* bsr = root; bsr; bsr = bsr->next) {
    bsr->root = root;
    bsr->findex_next = bsr->fileindex;
    bsr->findex_sorted = true;
    for (BSR_FINDEX* fi = bsr->fileindex; fi && fi->next; fi = fi->next) {
      if (fi->next->first <= fi->last) bsr->findex_sorted = false;
    }
    if (!bsr->sesstime || !bsr->sessid) root->fast_reject = false;
    if (!bsr->volfile || !bsr->volblock) root->positioning = false;
  }
}

}  // namespace

BSR* parse_bsr(JCR* jcr, const char* fname) {
  LEX* lc = lex_open_file(nullptr, fname, s_err);
  if (!lc) {
    berrno be;
    if (jcr) {
      Jmsg(jcr, MSG_FATAL, 0, "Cannot open bootstrap file %s: %s\n", fname, be.bstrerror());
    } else {
      Emsg(MSG_ERROR, 0, "Cannot open bootstrap file %s: %s\n", fname, be.bstrerror());
    }
    return nullptr;
  }
  // A bootstrap comes from a peer: "@" must never make the daemon read a
  // file (or a device that never ends) of the peer's choosing.
  lex_set_option(lc, LOPT_NO_EXTERN);
  lc->caller_ctx = jcr;
  BSR* root = new_bsr();
  BSR* bsr = root;
  bool ok = true;
  int token;
  while (ok && (token = lex_get_token(lc, T_ANY)) != T_END_OF_FILE) {
    if (token == T_END_OF_LINE) continue;
    if (token == T_FAILED) {
      ok = false;
      break;
    }
    const KeywordRow* row = nullptr;
    for (const KeywordRow& r : keywords) {
      if (strcasecmp(r.name, lc->str) == 0) {
        row = &r;
        break;
      }
    }
    if (!row) {
      scan_err(lc, "Keyword %s not found", lc->str);
      ok = false;
      break;
    }
    token = lex_get_token(lc, T_ANY);
    if (token != T_EQUAL_SIGN) {
      scan_err(lc, "expected an equals, got: %s", lc->str);
      ok = false;
      break;
    }
    bsr = row->store(lc, bsr);
    if (!bsr) ok = false;
  }
  lex_close_file(lc);
  if (!ok) {
    free_bsr(root);
    return nullptr;
  }
  set_root_flags(root);
  return root;
}

void free_bsr(BSR* bsr) {
  while (bsr) {
    BSR* next = bsr->next;
    free_bsr_item(bsr->volume);
    free_bsr_item(bsr->client);
    free_bsr_item(bsr->sessid);
    free_bsr_item(bsr->sesstime);
    free_bsr_item(bsr->volfile);
    free_bsr_item(bsr->volblock);
    free_bsr_item(bsr->jobid);
    free_bsr_item(bsr->job);
    free_bsr_item(bsr->fileindex);
    free_bsr_item(bsr->jobtype);
    free_bsr_item(bsr->joblevel);
    free_bsr_item(bsr->stream);
    delete bsr;
    bsr = next;
  }
}
