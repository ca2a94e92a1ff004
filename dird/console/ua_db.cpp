// The catalog of a console context: its choice by argument under the access lists, opening and closing.
#include "dird/console/ua_db.h"

#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_select.h"
#include "dird/dird.h"

namespace {

// Opens the context's chosen Catalog; with `say`, reports the failure or
// the catalog in use to the console.
bool open_chosen_db(UAContext* ua, bool say) {
  CATALOG* cat = ua->catalog;
  ua->jcr->catalog = cat;
  Dmsg(150, "Open database\n");
  ua->own_db = true;
  ua->db = db_init_database(ua->jcr, cat->db_name, cat->db_user, cat->db_password, cat->db_address,
                            cat->db_port, cat->db_socket, cat->multiple_connections,
                            this_director ? this_director->working_directory : nullptr);
  if (!ua->db || !db_open_database(ua->jcr, ua->db)) {
    if (say) bsendmsg(ua, "Could not open catalog database \"%s\".\n", cat->db_name ? cat->db_name : "");
    if (ua->db) {
      if (say) bsendmsg(ua, "%s", db_strerror(ua->db));
      close_db(ua);
    }
    return false;
  }
  ua->jcr->db = ua->db;
  if (say) bsendmsg(ua, "Using Catalog \"%s\"\n", cat->hdr.name);
  Dmsg(150, "DB %s opened\n", cat->db_name);
  return true;
}

}  // namespace

bool open_db(UAContext* ua) {
  if (ua->db) return true;
  if (!ua->catalog) {
    ua->catalog = get_catalog_resource(ua);
    if (!ua->catalog) {
      bsendmsg(ua, "Could not find a Catalog resource\n");
      return false;
    }
  }
  return open_chosen_db(ua, true);
}

bool open_db_quietly(UAContext* ua) {
  if (ua->db) return true;
  if (!ua->catalog) {
    ResLockGuard guard(__FILE__, __LINE__);
    for (RES* res = nullptr; !ua->catalog && (res = GetNextRes(DIR_RES_CATALOG, res));) {
      if (acl_access_ok(ua, ACL_CATALOG, res->name)) ua->catalog = (CATALOG*)res;
    }
  }
  return ua->catalog && open_chosen_db(ua, false);
}

void close_db(UAContext* ua) {
  // A context made for a running job uses the job's own handle: the job
  // keeps it, and the context merely lets go.
  if (ua->db && ua->own_db) {
    db_close_database(ua->jcr, ua->db);
    // The control record shares the pointer and must not keep it after the close. A different
    // handle on the record is left alone.
    if (ua->jcr && ua->jcr->db == ua->db) ua->jcr->db = nullptr;
  }
  // Both fields are reset, which makes a second call harmless and lets open_db start afresh.
  ua->db = nullptr;
  ua->own_db = false;
}

namespace {

// Makes `catalog` the context's Catalog when the Catalog list allows it,
// closing a different one that is open.
bool use_catalog(UAContext* ua, CATALOG* catalog) {
  // Closing comes first because open_db would otherwise carry on with the handle of the previous
  // catalog. Naming the catalog already in use keeps its connection open. A refusal below leaves
  // ua->catalog as it was.
  if (catalog != ua->catalog) close_db(ua);
  if (!acl_access_ok(ua, ACL_CATALOG, catalog->hdr.name)) {
    bsendmsg(ua, "No authorization for Catalog \"%s\"\n", catalog->hdr.name);
    return false;
  }
  ua->catalog = catalog;
  return true;
}

}  // namespace

bool open_client_db(UAContext* ua) {
  // The words are tried in a fixed order: "catalog", then "client", then "job", whatever order
  // they were typed in. A catalog name that is allowed but matches no resource falls through to
  // the other two.
  int i = find_arg_with_value(ua, "catalog");
  if (i > 0) {
    if (!acl_access_ok(ua, ACL_CATALOG, ua->arg_values[i])) {
      bsendmsg(ua, "No authorization for Catalog \"%s\"\n", ua->arg_values[i]);
      return false;
    }
    CATALOG* catalog = (CATALOG*)GetResWithName(DIR_RES_CATALOG, ua->arg_values[i]);
    if (catalog) {
      if (!use_catalog(ua, catalog)) return false;
      return open_db(ua);
    }
  }
  CATALOG* found = nullptr;
  if ((i = find_arg_with_value(ua, "client")) > 0) {
    if (!acl_access_ok(ua, ACL_CLIENT, ua->arg_values[i])) {
      bsendmsg(ua, "No authorization for Client \"%s\"\n", ua->arg_values[i]);
      return false;
    }
    CLIENT* client = (CLIENT*)GetResWithName(DIR_RES_CLIENT, ua->arg_values[i]);
    // An unknown client leaves found null, and open_db then uses the context's present catalog or
    // selects one. A "job" word is not tried in that case, because "client" was given.
    if (client) found = client->catalog;
  } else if ((i = find_arg_with_value(ua, "job")) > 0) {
    if (!acl_access_ok(ua, ACL_JOB, ua->arg_values[i])) {
      bsendmsg(ua, "No authorization for Job \"%s\"\n", ua->arg_values[i]);
      return false;
    }
    JOB* job = (JOB*)GetResWithName(DIR_RES_JOB, ua->arg_values[i]);
    if (job && job->client) found = job->client->catalog;
  }
  // A catalog reached through a client or a job must pass the Catalog list too, so access to the
  // client alone is not enough.
  if (found && !use_catalog(ua, found)) return false;
  return open_db(ua);
}
