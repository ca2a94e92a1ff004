// The %-codes of a job, shared by every Director text or command that names one.
#include "dird/job_codes.h"

#include "dird/dir_jcr.h"

bool job_code(DIR_JCR* jcr, char code, std::string& out) {
  switch (code) {
    case 'c': out = jcr->client ? jcr->client->hdr.name : ""; return true;
    case 'd': out = my_name; return true;
    case 'i': out = std::to_string(jcr->JobId); return true;
    case 'j': out = jcr->Job; return true;
    case 'l': out = level_to_str(jcr->JobLevel); return true;
    case 'n': out = jcr->job ? jcr->job->hdr.name : ""; return true;
    case 't': out = job_type_to_str(jcr->JobType); return true;
  }
  return false;
}
