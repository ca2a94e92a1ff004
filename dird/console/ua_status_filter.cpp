// The Storage daemon's status report cut to what a console limited by its access lists may see.
#include "dird/console/ua_status_filter.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "cats/cats.h"
#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_select.h"
#include "dird/dird.h"
#include "lib/edit.h"

namespace {

enum class Section { other, running, reserving, terminated, devices, volumes };

bool starts(const std::string& line, const char* prefix) { return line.compare(0, strlen(prefix), prefix) == 0; }

// The text between the first pair of double quotes after `from`, or "".
std::string quoted(const std::string& line, size_t from) {
  const size_t open = line.find('"', from);
  if (open == std::string::npos) return "";
  const size_t close = line.find('"', open + 1);
  return close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

// A device of the Storage daemon is the console's when a Storage the
// console may use names it.
bool device_allowed(UAContext* ua, const std::string& name) {
  if (acl_all(ua, ACL_STORAGE)) return true;
  ResLockGuard guard(__FILE__, __LINE__);
  for (RES* res = nullptr; (res = GetNextRes(DIR_RES_STORAGE, res));) {
    STORE* store = (STORE*)res;
    if (!store->device || !acl_access_ok(ua, ACL_STORAGE, res->name)) continue;
    for (int i = 0; i < store->device->size(); i++) {
      const RES* dev = (const RES*)store->device->get(i);
      if (dev && dev->name && name == dev->name) return true;
    }
  }
  return false;
}

// A job of the report, by JobId (0: none named, not seen), judged by its
// catalog record (Job name, client, file set) when the lists limit jobs.
bool job_seen(UAContext* ua, uint32_t JobId) {
  if (JobId == 0) return false;
  if (!acl_limits_jobs(ua) && acl_all(ua, ACL_FILESET)) return true;
  JOB_DBR jr{};
  jr.JobId = JobId;
  return db_get_job_record(ua->jcr, ua->db, &jr) && job_record_allowed(ua, &jr, false);
}

// The JobId after "JobId=" in `line`, or 0.
uint32_t jobid_in(const std::string& line) {
  const size_t at = line.find("JobId=");
  if (at == std::string::npos) return 0;
  size_t end = at + 6;
  while (end < line.size() && isdigit((unsigned char)line[end])) end++;
  uint64_t id = 0;
  if (!parse_unsigned(line.substr(at + 6, end - at - 6).c_str(), UINT32_MAX, &id)) return 0;
  return (uint32_t)id;
}

// A job named by its unique name (the running list's "waiting for Client
// connection" line).
bool unique_job_allowed(UAContext* ua, const std::string& job) {
  JOB_DBR jr{};
  bstrncpy(jr.Job, job.c_str(), sizeof(jr.Job));
  return db_get_job_record(ua->jcr, ua->db, &jr) && job_seen(ua, jr.JobId);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

}  // namespace

bool storage_status_limited(UAContext* ua) {
  return acl_limits_jobs(ua) || !acl_all(ua, ACL_FILESET) || !acl_all(ua, ACL_STORAGE);
}

std::string storage_status_for_console(UAContext* ua, const std::string& report) {
  std::string out;
  Section section = Section::other;
  bool keep = true;        // the entry the line belongs to is shown
  bool any_running = false;
  bool running_kept = false;
  for (const std::string& line : lines_of(report)) {
    if (line == "Running Jobs:\n") {
      section = Section::running;
    } else if (line == "Jobs waiting to reserve a drive:\n") {
      section = Section::reserving;
    } else if (line == "Terminated Jobs:\n") {
      section = Section::terminated;
    } else if (line == "Device status:\n") {
      section = Section::devices;
    } else if (line == "In Use Volume status:\n") {
      section = Section::volumes;
    } else if (starts(line, "====")) {
      // The end of a section; the terminated list's rule under its heading
      // is a longer run of "=".
      if (section == Section::running && any_running && !running_kept) out += "No Jobs running.\n";
      if (section != Section::terminated || line.size() < 20) section = Section::other;
      out += line;
      continue;
    } else {
      switch (section) {
        case Section::other:
          break;
        case Section::running: {
          const size_t waiting = line.find(" waiting for Client connection.");
          if (starts(line, "Reading: ") || starts(line, "Writing: ")) {
            any_running = true;
            keep = job_seen(ua, jobid_in(line));
            running_kept = running_kept || keep;
          } else if (waiting != std::string::npos && line.find(" Job ") != std::string::npos) {
            const size_t name = line.find(" Job ") + 5;
            any_running = true;
            keep = name <= waiting && unique_job_allowed(ua, line.substr(name, waiting - name));
            running_kept = running_kept || keep;
          } else if (!starts(line, "    ")) {
            keep = true;
          }
          if (!keep) continue;
          break;
        }
        case Section::reserving:
          continue;
        case Section::terminated: {
          size_t i = 0;
          while (i < line.size() && line[i] == ' ') i++;
          if (i < line.size() && isdigit((unsigned char)line[i])) {
            uint64_t id = 0;
            size_t end = i;
            while (end < line.size() && isdigit((unsigned char)line[end])) end++;
            if (!parse_unsigned(line.substr(i, end - i).c_str(), UINT32_MAX, &id) || !job_seen(ua, (uint32_t)id)) {
              continue;
            }
          }
          break;
        }
        case Section::devices:
          if (starts(line, "Device \"") || starts(line, "Autochanger \"")) keep = device_allowed(ua, quoted(line, 0));
          if (!keep) continue;
          break;
        case Section::volumes: {
          const size_t on = line.find(" on device \"");
          if (line != "\n" && (on == std::string::npos || !device_allowed(ua, quoted(line, on)))) continue;
          break;
        }
      }
    }
    out += line;
  }
  return out;
}
