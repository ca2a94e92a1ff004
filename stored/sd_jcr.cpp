// The Storage daemon's job record.
#include "stored/sd_jcr.h"

#include "lib/mem_pool.h"

STORED_JCR::STORED_JCR() {
  // A failed initialisation leaves the flag false, so the destructor skips destroying a condition
  // variable that was never set up.
  fd_cond_inited = pthread_cond_init(&fd_connected_cond, nullptr) == 0;
}

STORED_JCR::~STORED_JCR() {
  if (fd_cond_inited) pthread_cond_destroy(&fd_connected_cond);
}

STORED_JCR* stored_jcr(JCR* jcr) { return jcr ? dynamic_cast<STORED_JCR*>(jcr) : nullptr; }
