// The Storage daemon's status report cut to what a console limited by its access lists may see.
#pragma once

#include <string>

struct UAContext;

// True when the console's lists cut the report: its Job, Client, FileSet or
// Storage list does not allow every name.
bool storage_status_limited(UAContext* ua);

// The report `report` as such a console may see it, line by line in its
// order: running and terminated jobs only those the console may see (judged
// by JobId or unique name in its catalog, which must be open); devices, and
// the volumes mounted in them, only those a Storage the console may use
// names; the drive reservation notes, which name no job, are left out.
// Headings, totals and every other line stay as they came.
std::string storage_status_for_console(UAContext* ua, const std::string& report);
