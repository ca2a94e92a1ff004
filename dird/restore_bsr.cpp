// Restore bootstrap: FileIndex ranges per job, their completion from the catalog, the file and the volume summary.
#include "dird/restore_bsr.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cats/cats.h"
#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_select.h"
#include "dird/dird_conf.h"
#include "lib/berrno.h"
#include "lib/message.h"
#include "lib/parse_conf.h"
#include "lib/smartall.h"

namespace {

// Guards name_counter, which consoles share when they generate bootstrap names at the same time.
std::mutex name_lock;
// Starts at 0 with each Director process, so names left by an earlier process can come up again;
// create_bootstrap steps past them.
uint32_t name_counter = 0;

// The entry of `JobId`: the head when unused or its own, else the first
// later entry of that job, else a new one at the end.
RBSR* entry_for(RBSR* bsr, uint32_t JobId) {
  // An entry without ranges counts as unused, which lets a fresh list from new_bsr take its first
  // job in the head instead of leaving an empty entry in front.
  if (!bsr->findex || bsr->JobId == JobId) {
    bsr->JobId = JobId;
    return bsr;
  }
  RBSR* last = bsr;
  for (RBSR* b = bsr->next; b; b = b->next) {
    if (b->JobId == JobId) return b;
    last = b;
  }
  RBSR* nb = new_bsr();
  nb->JobId = JobId;
  last->next = nb;
  return nb;
}

// Builds the range findex-findex in front of `next`; the caller links it to what comes before.
RBSR_FINDEX* single(int32_t findex, RBSR_FINDEX* next) {
  RBSR_FINDEX* fi = new_findex();
  fi->first = fi->last = findex;
  fi->next = next;
  return fi;
}

void free_ranges(RBSR_FINDEX* fi) {
  while (fi) {
    RBSR_FINDEX* next = fi->next;
    free(fi);
    fi = next;
  }
}

// Both intervals include their ends, so range 5-9 overlaps a stretch 9-20. The 64-bit casts keep
// the comparison free of signed/unsigned conversion.
bool overlaps(const RBSR_FINDEX* fi, const VOL_PARAMS& vp) {
  return int64_t(fi->first) <= int64_t(vp.LastIndex) && int64_t(fi->last) >= int64_t(vp.FirstIndex);
}

// The volume stretches of an entry, merged and ascending.
std::vector<std::pair<int64_t, int64_t>> merged_spans(const RBSR* b) {
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (int i = 0; i < b->VolCount; i++) spans.emplace_back(b->VolParams[i].FirstIndex, b->VolParams[i].LastIndex);
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<int64_t, int64_t>> merged;
  for (const auto& s : spans) {
    if (s.second < s.first) continue;
    if (!merged.empty() && s.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

// The selected indexes of an entry that some of its volume stretches hold,
// each counted once however many stretches share it.
uint32_t distinct_files(const RBSR* b) {
  const std::vector<std::pair<int64_t, int64_t>> merged = merged_spans(b);
  uint64_t total = 0;
  size_t m = 0;
  for (const RBSR_FINDEX* fi = b->findex; fi; fi = fi->next) {
    while (m < merged.size() && merged[m].second < fi->first) m++;
    for (size_t k = m; k < merged.size() && merged[k].first <= fi->last; k++) {
      total += uint64_t(std::min<int64_t>(fi->last, merged[k].second) - std::max<int64_t>(fi->first, merged[k].first) + 1);
    }
  }
  return total > UINT32_MAX ? UINT32_MAX : uint32_t(total);
}

// Walks the catalog's file indexes of an entry in ascending order beside
// its ascending ranges and stretches.
struct Uncovered {
  const RBSR_FINDEX* fi = nullptr;
  std::vector<std::pair<int64_t, int64_t>> spans;
  size_t span = 0;
  uint32_t count = 0;
};

int uncovered_handler(void* ctx, int num_fields, char** row) {
  Uncovered* u = static_cast<Uncovered*>(ctx);
  if (num_fields < 1 || !row[0]) return 0;
  const int64_t findex = strtoll(row[0], nullptr, 10);
  while (u->fi && u->fi->last < findex) u->fi = u->fi->next;
  if (findex <= 0 || !u->fi || findex < u->fi->first) return 0;
  while (u->span < u->spans.size() && u->spans[u->span].second < findex) u->span++;
  if (u->span == u->spans.size() || findex < u->spans[u->span].first) u->count++;
  return 0;
}

// The files of an entry that the catalog holds and the selection takes but
// that no volume stretch of the job holds: the bootstrap cannot reach them,
// yet they were chosen. Said on the console; their number.
uint32_t files_on_no_volume(UAContext* ua, const RBSR* b) {
  if (!ua->db) return 0;
  Uncovered u;
  u.fi = b->findex;
  u.spans = merged_spans(b);
  const std::string query =
      "SELECT DISTINCT FileIndex FROM File WHERE JobId=" + std::to_string(b->JobId) + " ORDER BY FileIndex";
  if (!db_sql_query(ua->db, query.c_str(), uncovered_handler, &u)) return 0;
  if (u.count == 1) {
    bsendmsg(ua, "1 selected file of JobId %u lies on no volume of the catalog: it cannot be restored.\n", b->JobId);
  } else if (u.count > 1) {
    bsendmsg(ua, "%u selected files of JobId %u lie on no volume of the catalog: they cannot be restored.\n",
             u.count, b->JobId);
  }
  return u.count;
}

// First device name of Storage `name`, "" when the resource or its device is gone.
std::string first_device(const char* name) {
  // The lock is held until the name has been copied into the returned string, so callers need no
  // lock to use it.
  ResLockGuard guard(__FILE__, __LINE__);
  STORE* st = reinterpret_cast<STORE*>(GetResWithName(DIR_RES_STORAGE, name));
  if (!st || !st->device || st->device->empty()) return "";
  RES* dev = static_cast<RES*>(st->device->get(0));
  return dev && dev->name ? dev->name : "";
}

// The entries in the order of the JobIds of `JobIds` (each once), else the
// list order.
std::vector<RBSR*> writing_order(const char* JobIds, RBSR* bsr) {
  std::vector<RBSR*> order;
  // Without a JobId list, every entry is taken as linked.
  if (!JobIds || !*JobIds) {
    for (RBSR* b = bsr; b; b = b->next) order.push_back(b);
    return order;
  }
  std::vector<uint32_t> seen;
  for (const char* p = JobIds; *p;) {
    char* end = nullptr;
    const unsigned long id = strtoul(p, &end, 10);
    // No number at this place ends the parsing, which also keeps the loop from standing still; ids
    // read so far are kept.
    if (end == p) break;
    p = *end == ',' ? end + 1 : end;
    // "3,1,3" gives the entries of job 3, then those of job 1. Entries whose job is not in the
    // list are not written at all.
    if (std::find(seen.begin(), seen.end(), uint32_t(id)) != seen.end()) continue;
    seen.push_back(uint32_t(id));
    for (RBSR* b = bsr; b; b = b->next) {
      if (b->JobId == uint32_t(id)) order.push_back(b);
    }
  }
  return order;
}

// The path of the bootstrap file: the "bootstrap" argument, which must name
// a file directly in the working directory, or a new generated name. False
// after the reason was sent.
bool bootstrap_path(UAContext* ua, const char* wd, std::string* path, bool* generated) {
  const int i = find_arg_with_value(ua, "bootstrap");
  if (i < 0) {
    *generated = true;
    // The lock covers the increment, so two concurrent calls never get the same number.
    std::lock_guard<std::mutex> guard(name_lock);
    *path = std::string(wd) + "/" + my_name + ".restore." + std::to_string(++name_counter) + ".bsr";
    return true;
  }
  *generated = false;
  if (!working_directory_file(wd, ua->arg_values[i], path)) {
    bsendmsg(ua, "Bootstrap file \"%s\" must be a file name in the working directory %s.\n", ua->arg_values[i], wd);
    return false;
  }
  return true;
}

// Creates the file afresh: an existing file or link is never opened. A
// generated name that is taken moves on to the next number. A name the
// console gave may be used again: the file is written under a new work name
// (*work), which the caller renames over the old one once it is complete.
FILE* create_bootstrap(UAContext* ua, const char* wd, std::string* path, bool generated, std::string* work) {
  work->clear();
  if (!generated) {
    std::string name = *path + ".XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    FILE* fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fp) {
      *work = name;
      return fp;
    }
    berrno be;
    bsendmsg(ua, "Unable to create bootstrap file %s. ERR=%s\n", path->c_str(), be.bstrerror());
    if (fd >= 0) {
      close(fd);
      unlink(name.c_str());
    }
    return nullptr;
  }
  for (int attempt = 0; attempt < 100; attempt++) {
    int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      FILE* fp = fdopen(fd, "wb");
      if (fp) return fp;
      close(fd);
    }
    if (fd < 0 && errno == EEXIST && generated) {
      std::string next;
      bool gen = true;
      bootstrap_path(ua, wd, &next, &gen);
      *path = next;
      continue;
    }
    berrno be;
    bsendmsg(ua, "Unable to create bootstrap file %s. ERR=%s\n", path->c_str(), be.bstrerror());
    return nullptr;
  }
  bsendmsg(ua, "Unable to create bootstrap file %s. ERR=%s\n", path->c_str(), "no free name");
  return nullptr;
}

// One volume stretch of a job that the selection needs.
struct Element {
  RBSR* b;
  VOL_PARAMS* vp;
};

// The stretches the selection needs, in the order the Storage daemon is to
// read them. It reads each volume once, in the order the bootstrap first
// names them, so every job's volumes must come in the order that job wrote
// them (its stretches' order), whatever the order of the JobIds: jobs that
// ran at the same time share volumes, and a job whose session goes on from
// one volume to the next would lose the files on the one read too late.
// The volumes are ordered so that each job's come in its own order, others
// by where the JobIds order names them first (so too where the jobs'
// orders disagree); on a volume, the stretches go job by job. The stretches
// the selection does not need get an empty VolumeName, which the volume
// summary skips.
std::vector<Element> reading_order(const std::vector<RBSR*>& order) {
  std::vector<Element> picked;
  std::vector<std::string> names;        // volumes in the order first named
  std::vector<std::vector<size_t>> next;  // volumes some job wrote right after each
  std::vector<size_t> before;            // for each volume, the jobs' volumes right before it
  auto index_of = [&](const char* name) {
    const size_t at = size_t(std::find(names.begin(), names.end(), name) - names.begin());
    if (at == names.size()) {
      names.emplace_back(name);
      next.emplace_back();
      before.push_back(0);
    }
    return at;
  };
  for (RBSR* b : order) {
    size_t prev = SIZE_MAX;
    for (int i = 0; i < b->VolCount; i++) {
      VOL_PARAMS& vp = b->VolParams[i];
      bool selected = false;
      for (const RBSR_FINDEX* fi = b->findex; fi && !selected; fi = fi->next) selected = overlaps(fi, vp);
      if (!selected) {
        vp.VolumeName[0] = 0;
        continue;
      }
      picked.push_back({b, &vp});
      const size_t v = index_of(vp.VolumeName);
      if (prev != SIZE_MAX && prev != v && std::find(next[prev].begin(), next[prev].end(), v) == next[prev].end()) {
        next[prev].push_back(v);
        before[v]++;
      }
      prev = v;
    }
  }
  // The first volume named that no unplaced volume must precede; where the
  // jobs' orders disagree, the first volume named of those left.
  std::vector<bool> placed(names.size(), false);
  std::vector<size_t> volumes;
  while (volumes.size() < names.size()) {
    size_t v = 0;
    while (v < names.size() && (placed[v] || before[v] > 0)) v++;
    if (v == names.size()) {
      v = 0;
      while (placed[v]) v++;
    }
    placed[v] = true;
    volumes.push_back(v);
    for (size_t n : next[v]) {
      if (before[n] > 0) before[n]--;
    }
  }
  std::vector<Element> out;
  for (size_t v : volumes) {
    for (const Element& e : picked) {
      if (names[v] == e.vp->VolumeName) out.push_back(e);
    }
  }
  return out;
}

// Writes the block of one stretch.
void write_element(UAContext* ua, FILE* fp, const Element& e, STORE** store) {
  const RBSR* b = e.b;
  const VOL_PARAMS& vp = *e.vp;
  if (!*store) find_storage_resource(ua, store, vp.Storage, vp.MediaType);
  fprintf(fp, "Volume=\"%s\"\n", vp.VolumeName);
  fprintf(fp, "MediaType=\"%s\"\n", vp.MediaType);
  const std::string device = first_device(vp.Storage);
  if (!device.empty()) fprintf(fp, "Device=\"%s\"\n", device.c_str());
  if (vp.Slot > 0) fprintf(fp, "Slot=%d\n", vp.Slot);
  fprintf(fp, "VolSessionId=%u\n", b->VolSessionId);
  fprintf(fp, "VolSessionTime=%u\n", b->VolSessionTime);
  if (vp.StartFile == vp.EndFile) {
    fprintf(fp, "VolFile=%u\n", vp.StartFile);
  } else {
    fprintf(fp, "VolFile=%u-%u\n", vp.StartFile, vp.EndFile);
  }
  if (vp.StartBlock == vp.EndBlock) {
    fprintf(fp, "VolBlock=%u\n", vp.StartBlock);
  } else {
    fprintf(fp, "VolBlock=%u-%u\n", vp.StartBlock, vp.EndBlock);
  }
  uint32_t count = 0;
  for (const RBSR_FINDEX* fi = b->findex; fi; fi = fi->next) {
    if (!overlaps(fi, vp)) continue;
    const int64_t first = std::max<int64_t>(fi->first, vp.FirstIndex);
    const int64_t last = std::min<int64_t>(fi->last, vp.LastIndex);
    if (first == last) {
      fprintf(fp, "FileIndex=%d\n", int32_t(first));
    } else {
      fprintf(fp, "FileIndex=%d-%d\n", int32_t(first), int32_t(last));
    }
    count += uint32_t(last - first + 1);
  }
  if (count > 0) fprintf(fp, "Count=%u\n", count);
}

void list_volumes(UAContext* ua, const std::vector<Element>& elements) {
  bsendmsg(ua,
           "The job will require the following\n"
           "   Volume(s)                 Storage(s)                SD Device(s)\n"
           "===========================================================================\n");
  start_prompt(ua, "");
  for (const Element& e : elements) {
    char line[100];
    snprintf(line, sizeof(line), "%-25.25s %-25.25s %-25.25s", e.vp->VolumeName, e.vp->Storage,
             first_device(e.vp->Storage).c_str());
    add_prompt(ua, line);
  }
  for (int i = 0; i < ua->num_prompts; i++) {
    bsendmsg(ua, "   %s\n", ua->prompts[i]);
    free(ua->prompts[i]);
    ua->prompts[i] = nullptr;
  }
  ua->num_prompts = 0;
  bsendmsg(ua, "\n");
}

}  // namespace

// Zeroed memory is a valid empty entry: no ranges, no volume parameters, no successor. The memory
// comes from calloc and is released with free in free_bsr.
RBSR* new_bsr() { return static_cast<RBSR*>(calloc(1, sizeof(RBSR))); }

RBSR_FINDEX* new_findex() { return static_cast<RBSR_FINDEX*>(calloc(1, sizeof(RBSR_FINDEX))); }

void free_bsr(RBSR* bsr) {
  while (bsr) {
    RBSR* next = bsr->next;
    free_ranges(bsr->findex);
    // The volume parameters are filled in by the catalog call and go back through sm_free, unlike
    // the entries and ranges, which use plain free.
    if (bsr->VolParams) sm_free(__FILE__, __LINE__, bsr->VolParams);
    free(bsr);
    bsr = next;
  }
}

// Keeps the ranges of a job ascending, disjoint and never adjacent: two ranges always have at
// least one unselected index between them. distinct_files and the walk below depend on this.
void add_findex(RBSR* bsr, uint32_t JobId, int32_t findex) {
  // FileIndexes start at 1; zero and negative values select nothing and do not even create an
  // entry.
  if (findex <= 0) return;
  RBSR* b = entry_for(bsr, JobId);
  // Start at the range touched last when it lies at or below findex (the
  // restore adds indexes mostly in ascending order), else at the first.
  RBSR_FINDEX* prev = nullptr;
  RBSR_FINDEX* r = b->findex;
  if (b->last_added && b->last_added->first <= findex) r = b->last_added;
  // Stops at the first range that contains findex, touches it or lies behind it. The addition is
  // done in 64 bits because a range may end at the largest int32_t.
  while (r && int64_t(r->last) + 1 < findex) {
    prev = r;
    r = r->next;
  }
  if (r && findex >= r->first && findex <= r->last) {
    b->last_added = r;
    return;  // already selected
  }
  if (r && int64_t(r->last) + 1 == findex) {
    r->last = findex;
    RBSR_FINDEX* next = r->next;
    // The new index may close the gap to the next range: adding 4 to 1-3 and 5-7 first gives 1-4,
    // then 1-7, and the second range is freed. last_added then points to the surviving range.
    if (next && int64_t(findex) + 1 >= next->first) {
      r->last = std::max(r->last, next->last);
      r->next = next->next;
      free(next);
    }
    b->last_added = r;
    return;
  }
  // Extends downward: with 1-3 and 7-9, adding 6 gives 6-9. Index 4 never gets here, as the walk
  // stops at 1-3 and extends that.
  if (r && int64_t(findex) + 1 == r->first) {
    r->first = findex;  // the range before ends below findex - 1: nothing to merge
    b->last_added = r;
    return;
  }
  // A new single range in front of r (or at the end). Without prev, r is
  // where the walk started: that is the first range, since a range touched
  // last starts at or below findex and so never has findex in front of it.
  RBSR_FINDEX* fi = single(findex, r);
  if (prev) {
    prev->next = fi;
  } else {
    b->findex = fi;
  }
  b->last_added = fi;
}

// Selects the whole job by replacing its ranges with a single one from 1 up. Indexes added later
// fall inside it and change nothing.
void add_findex_all(RBSR* bsr, uint32_t JobId) {
  RBSR* b = entry_for(bsr, JobId);
  free_ranges(b->findex);
  b->findex = new_findex();
  b->findex->first = 1;
  b->findex->last = RBSR_ALL_FILES;
  // Must be reset, since the range it pointed to was just freed and add_findex starts its walk
  // from it.
  b->last_added = b->findex;
}

// Fills in what the bootstrap needs from the catalog: the session id and time that identify the
// job's data on a volume, and its volume stretches. It has to run before write_bsr_file, which
// writes nothing for an entry without stretches.
bool complete_bsr(UAContext* ua, RBSR* bsr) {
  for (RBSR* b = bsr; b; b = b->next) {
    JOB_DBR jr{};
    jr.JobId = b->JobId;
    if (!db_get_job_record(ua->jcr, ua->db, &jr)) {
      bsendmsg(ua, "Unable to get Job record. ERR=%s\n", db_strerror(ua->db));
      return false;
    }
    b->VolSessionId = jr.VolSessionId;
    b->VolSessionTime = jr.VolSessionTime;
    // Drops the stretches of an earlier call, so completing a list again does not leak them.
    if (b->VolParams) sm_free(__FILE__, __LINE__, b->VolParams);
    b->VolParams = nullptr;
    b->VolCount = db_get_job_volume_parameters(ua->jcr, ua->db, b->JobId, &b->VolParams);
    // A job without stretches cannot be restored, so one such job fails the whole list. Entries
    // completed before it keep their data until free_bsr.
    if (b->VolCount == 0) {
      bsendmsg(ua, "Unable to get Job Volume Parameters. ERR=%s\n", db_strerror(ua->db));
      if (b->VolParams) sm_free(__FILE__, __LINE__, b->VolParams);
      b->VolParams = nullptr;
      return false;
    }
  }
  return true;
}

// Choices in order: a storage already set, the one named in the catalog (which "storage" on the
// command line may replace), the first with the same media type, and last the user's choice. The
// first three found here also need the console's access to that storage, except one already set by
// the caller.
void find_storage_resource(UAContext* ua, STORE** store, const char* Storage, const char* MediaType) {
  if (*store) return;
  {
    ResLockGuard guard(__FILE__, __LINE__);
    STORE* st = reinterpret_cast<STORE*>(GetResWithName(DIR_RES_STORAGE, Storage));
    // A storage the console may not use is treated like a missing one, and the search goes on by
    // media type.
    if (st && acl_access_ok(ua, ACL_STORAGE, st->hdr.name)) *store = st;
  }
  if (*store) {
    const int i = find_arg_with_value(ua, "storage");
    if (i >= 0) {
      ResLockGuard guard(__FILE__, __LINE__);
      STORE* st = reinterpret_cast<STORE*>(GetResWithName(DIR_RES_STORAGE, ua->arg_values[i]));
      // An unknown or forbidden storage on the command line is ignored and the catalog's choice
      // stays.
      if (st && st != *store && acl_access_ok(ua, ACL_STORAGE, st->hdr.name)) {
        *store = st;
        bsendmsg(ua, "Warning default storage overridden by \"%s\" on command line.\n", st->hdr.name);
      }
    }
    return;
  }
  STORE* by_type = nullptr;
  {
    ResLockGuard guard(__FILE__, __LINE__);
    STORE* st = nullptr;
    while ((st = reinterpret_cast<STORE*>(GetNextRes(DIR_RES_STORAGE, reinterpret_cast<RES*>(st))))) {
      // The first match in configuration order is taken, even if others share the media type.
      if (st->media_type && strcmp(st->media_type, MediaType) == 0) {
        by_type = st;
        break;
      }
    }
  }
  if (by_type) {
    if (acl_access_ok(ua, ACL_STORAGE, by_type->hdr.name)) {
      *store = by_type;
      bsendmsg(ua, "Storage \"%s\" not found, using Storage \"%s\" from MediaType \"%s\".\n", Storage,
               by_type->hdr.name, MediaType);
    }
    // When access to the matching storage is refused, *store stays null and the user is not asked
    // for another.
    return;
  }
  bsendmsg(ua, "\nUnable to find Storage resource for\nMediaType \"%s\", needed by the Jobs you selected.\n",
           MediaType);
  *store = get_storage_resource(ua, false);
}

// Accepts a bare name or a path whose directory part is exactly the working directory. The
// comparison is purely textual: with /work, both "a.bsr" and "/work//a.bsr" give /work/a.bsr,
// while "../a.bsr", "./a.bsr" and "/work/sub/a.bsr" are refused.
bool working_directory_file(const char* wd, const char* value, std::string* path) {
  std::string dir = wd;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string v = value;
  const size_t slash = v.rfind('/');
  const std::string name = slash == std::string::npos ? v : v.substr(slash + 1);
  std::string where = slash == std::string::npos ? dir : v.substr(0, slash);
  while (where.size() > 1 && where.back() == '/') where.pop_back();
  // An empty name covers a value ending in a slash; "." and ".." would name directories.
  if (name.empty() || name == "." || name == ".." || where != dir) return false;
  *path = dir + "/" + name;
  return true;
}

uint32_t write_bsr_file(UAContext* ua, const char* JobIds, RBSR* bsr, STORE** store) {
  const char* wd = working_directory.load();
  if (!wd) {
    bsendmsg(ua, "Unable to create bootstrap file: the Director has no working directory.\n");
    return 0;
  }
  std::string path;
  bool generated = true;
  if (!bootstrap_path(ua, wd, &path, &generated)) return 0;
  std::string work;
  FILE* fp = create_bootstrap(ua, wd, &path, generated, &work);
  if (!fp) return 0;
  if (ua->jcr) {
    bfree(ua->jcr->bootstrap_file);
    ua->jcr->bootstrap_file = bstrdup(path.c_str());
    ua->jcr->unlink_bootstrap = generated;
  }
  const std::vector<RBSR*> order = writing_order(JobIds, bsr);
  const std::vector<Element> elements = reading_order(order);
  for (const Element& e : elements) write_element(ua, fp, e, store);
  uint64_t total = 0, unreachable = 0;
  for (RBSR* b : order) {
    total += distinct_files(b);
    unreachable += files_on_no_volume(ua, b);
  }
  const bool write_error = ferror(fp) != 0;
  const bool close_error = fclose(fp) != 0;
  const bool written = total > 0 && !write_error && !close_error;
  if (!work.empty()) {
    // rename() replaces whatever has the name, a link too, without following it.
    if (written && rename(work.c_str(), path.c_str()) != 0) {
      berrno be;
      bsendmsg(ua, "Unable to create bootstrap file %s. ERR=%s\n", path.c_str(), be.bstrerror());
      unlink(work.c_str());
      return 0;
    }
    if (!written) unlink(work.c_str());
  }
  if (total == 0) {
    bsendmsg(ua, "No files found to restore/migrate. No bootstrap file written.\n");
    return 0;
  }
  if (write_error || close_error) {
    bsendmsg(ua, "Error writing bsr file.\n");
    return 0;
  }
  bsendmsg(ua, "Bootstrap records written to %s\n", path.c_str());
  bsendmsg(ua, "\n");
  list_volumes(ua, elements);
  total += unreachable;
  return total > UINT32_MAX ? UINT32_MAX : uint32_t(total);
}

// Shows the list on the console without touching any file. Ranges are printed once per entry,
// after its volumes, and uncut, so they can reach beyond what a single volume holds.
void print_bsr(UAContext* ua, RBSR* bsr) {
  for (RBSR* b = bsr; b; b = b->next) {
    for (int i = 0; i < b->VolCount; i++) {
      const VOL_PARAMS& vp = b->VolParams[i];
      bsendmsg(ua, "Volume=\"%s\"\nMediaType=\"%s\"\nVolSessionId=%u\nVolSessionTime=%u\n", vp.VolumeName,
               vp.MediaType, b->VolSessionId, b->VolSessionTime);
      bsendmsg(ua, "VolFile=%u-%u\nVolBlock=%u-%u\n", vp.StartFile, vp.EndFile, vp.StartBlock, vp.EndBlock);
    }
    for (const RBSR_FINDEX* fi = b->findex; fi; fi = fi->next) {
      bsendmsg(ua, "JobId=%u FileIndex=%d-%d\n", b->JobId, fi->first, fi->last);
    }
  }
}
