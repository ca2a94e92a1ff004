// Admin jobs: no data transfer, only the job's scripts, its catalog record and its report.
#pragma once

struct DIR_JCR;

// Preparation at set-up: drops any read storage. Always true.
bool do_admin_init(DIR_JCR* jcr);
// Runs the job: a start message, status 'R', then admin_cleanup with 'T'. True.
bool do_admin(DIR_JCR* jcr);
// Ends the job once: end record (update_job_end), read-back of the catalog
// row and the Admin report (info, or error for 'E'/'f').
void admin_cleanup(DIR_JCR* jcr, int TermCode);
