// The %-codes of a job, shared by every Director text or command that names one.
#pragma once

#include <string>

struct DIR_JCR;

// Sets `out` to the value of %-code `code` for this job and returns true:
// %c client, %d Director, %i JobId, %j unique job name, %l level, %n Job
// name, %t type. An unknown code returns false and leaves `out` alone.
bool job_code(DIR_JCR* jcr, char code, std::string& out);
