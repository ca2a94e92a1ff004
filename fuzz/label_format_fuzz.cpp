// Fuzz target: label formats and other templates through the Director's variable
// expansion (built-ins, Counters with and without a catalog, environment lists) and the
// variable engine under it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dird/dir_jcr.h"
#include "dird/expand.h"
#include "dird/job.h"
#include "fuzz/dird_fuzz_conf.h"

namespace {

DIR_JCR* g_jcr = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_dird::load_config();
  g_jcr = new_dir_jcr();
  set_jcr_defaults(g_jcr, (JOB*)GetResWithName(DIR_RES_JOB, "AdminJob"));
  g_jcr->JobId = 42;
  g_jcr->NumVols = 7;
  bstrncpy(g_jcr->Job, "AdminJob.2027-03-05_01.02.03", sizeof(g_jcr->Job));
  setenv("WYV_SITES", "lon|par|ber", 1);
  setenv("WYV_ONE", "abc", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string tmpl(reinterpret_cast<const char*>(data), size);
  POOLMEM* out = get_pool_memory(PM_FNAME);
  variable_expansion(g_jcr, tmpl.data(), out);
  free_pool_memory(out);
  return 0;
}
