// The prune command: chooses what to prune, confirms the retention period and calls the retention pruning.
#include "dird/console/ua_prune.h"

#include "dird/console/ua.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_input.h"
#include "dird/console/ua_select.h"
#include "dird/prune.h"

// Prunes a client's File or Job records, or one volume, after the catalog is open, the target is
// selected and the period is confirmed. The item comes from the line or else from a prompt. Both
// give an index into keywords, so the case numbers depend on that array's order.
int prunecmd(UAContext* ua, const char*) {
  static const char* keywords[] = {"Files", "Jobs", "Volume", nullptr};
  if (!open_client_db(ua)) return 0;
  int kw = find_arg_keyword(ua, keywords);
  if (kw < 0) kw = do_keyword_prompt(ua, "Choose item to prune", keywords);
  switch (kw) {
    case 0:
    case 1: {
      CLIENT* client = get_client_resource(ua);
      if (!client) return 0;
      // This points into the CLIENT resource itself, so a period changed by confirm_retention
      // stays in the resource.
      int64_t* retention = kw == 0 ? &client->file_retention : &client->job_retention;
      if (!confirm_retention(ua, retention, kw == 0 ? "File" : "Job")) return 0;
      if (kw == 0) {
        prune_files(ua, client);
      } else {
        prune_jobs(ua, client, JOBTYPE_BACKUP);
      }
      return 1;
    }
    case 2: {
      POOL_DBR pr{};
      MEDIA_DBR mr{};
      if (!select_pool_and_media_dbr(ua, &pr, &mr)) return 0;
      if (mr.Enabled == 2) bsendmsg(ua, "Cannot prune Volume \"%s\" because it is archived.\n", mr.VolumeName);
      // VolRetention is unsigned, so a signed copy is confirmed and then written back before mr
      // goes to prune_volume.
      int64_t retention = (int64_t)mr.VolRetention;
      if (!confirm_retention(ua, &retention, "Volume")) return 0;
      mr.VolRetention = (uint64_t)retention;
      prune_volume(ua, &mr);
      return 1;
    }
    default:
      return 1;
  }
}
