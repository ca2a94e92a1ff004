// The Storage daemon's job record: the device layer's part (SD_JCR) plus the job set-up, session and reservation state.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "stored/stored.h"

struct BSR;
struct DIRECTOR_RES;

// The record every Director session and every job of this daemon uses. It is
// made with new_jcr<STORED_JCR>(stored_free_jcr); fields without an
// initialiser start zeroed there. The reservation code keeps the job's
// storage requests, notes and PreferMountedVols itself.
struct STORED_JCR : SD_JCR {
  STORED_JCR();
  ~STORED_JCR() override;

  pthread_cond_t fd_connected_cond;  // File daemon authenticated, failed, or job canceled
  bool fd_cond_inited = false;       // fd_connected_cond is initialised
  bool job_line_seen = false;        // "JobId=" accepted on this session (once only)
  bool session_open = false;         // a File daemon append or read session is open
  bool append_ended = false;         // "append end" closed the session's data normally
  bool spool_attributes = false;     // SpoolAttr=
  bool no_attributes = false;        // NoAttr=
  bool spool_data = false;           // SpoolData=
  bool write_part_after_job = false; // WritePartAfterJob=
  bool forced_eot = false;           // the reader forced end of tape for the next volume
  uint32_t read_errors = 0;          // blocks the reader skipped as unreadable
  DIRECTOR_RES* director = nullptr;  // the session's Director
  BSR* bsr = nullptr;                // parsed bootstrap the job reads by
  BSR* director_bsr = nullptr;       // the Director's bootstrap: bounds what the File daemon may ask for
};

// The record as a STORED_JCR, or null when jcr is null or of another kind.
STORED_JCR* stored_jcr(JCR* jcr);
