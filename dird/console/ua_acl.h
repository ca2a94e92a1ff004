// Console access lists: may a console use a name of a given kind.
#pragma once

struct UAContext;

// True when the context may use `name` (its first `len` characters) of
// access-list kind `acl` (ACL_JOB ... ACL_WHERE). The default console and
// contexts of the job engine (no `console`) may use everything; a named
// console needs the name in its list (case-insensitive) or a list of the
// single entry "*all*"; without a list only an empty Where is allowed.
bool acl_access_ok(UAContext* ua, int acl, const char* name, int len);
bool acl_access_ok(UAContext* ua, int acl, const char* name);

// True when the console's list of kind `acl` lets it use every name (the
// default console, or a list of the single entry "*all*").
bool acl_all(UAContext* ua, int acl);

// True when the console may see only some catalog jobs: its Job or its
// Client list does not allow every name.
bool acl_limits_jobs(UAContext* ua);
