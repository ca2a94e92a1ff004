// Console command table: words, handlers and help texts in the order the help command prints them.
#include "dird/console/ua_cmds.h"

#include <strings.h>

#include <cstring>

#include "dird/dir_jcr.h"
#include "dird/console/ua.h"
#include "dird/console/ua_acl.h"
#include "dird/console/ua_admin.h"
#include "dird/console/ua_catalog_maint.h"
#include "dird/console/ua_daemon.h"
#include "dird/console/ua_label.h"
#include "dird/console/ua_list.h"
#include "dird/console/ua_prune.h"
#include "dird/console/ua_purge.h"
#include "dird/console/ua_query.h"
#include "dird/console/ua_restore.h"
#include "dird/console/ua_run.h"
#include "dird/console/ua_show.h"
#include "dird/console/ua_status.h"
#include "dird/console/ua_update.h"
#include "lib/bsock.h"
#include "lib/message.h"
#include "lib/scan.h"

namespace {

// The first row whose word the typed word is a prefix of (case-insensitive),
// or null: "q" is quit, "st" status, "quitx" nothing.
const ua_cmdstruct* find_command(const char* word) {
  // Only the typed length is compared, so a word longer than the key meets the key's terminator
  // and fails.
  size_t len = strlen(word);
  // The first match wins, which makes the table order the rule for abbreviations: "re" finds
  // restore before relabel, release and reload.
  for (int i = 0; i < num_commands; i++) {
    if (strncasecmp(word, commands[i].key, len) == 0) return &commands[i];
  }
  return nullptr;
}

}  // namespace

// The order of the rows is behaviour as well as help layout, because find_command stops at the
// first row that fits. "l" means list and "rel" means relabel only because those rows stand before
// label and release. A row inserted higher up can take over a short form that operators already
// type, so check the shared prefixes before moving or adding one.
const ua_cmdstruct commands[] = {
    {"add", add_cmd, "add media to a pool"},
    {"autodisplay", autodisplay_cmd, "autodisplay [on|off] -- console messages"},
    {"automount", automount_cmd, "automount [on|off] -- after label"},
    {"cancel", cancel_cmd, "cancel [<jobid=nnn> | <job=name>] -- cancel a job"},
    {"create", create_cmd, "create DB Pool from resource"},
    {"delete", delete_cmd, "delete [pool=<pool-name> | media volume=<volume-name>]"},
    {"disable", disable_cmd, "disable <job=name> -- disable a job"},
    {"enable", enable_cmd, "enable <job=name> -- enable a job"},
    {"estimate", estimate_cmd, "performs FileSet estimate, listing gives full listing"},
    {"exit", quit_cmd, "exit = quit"},
    {"gui", gui_cmd, "gui [on|off] -- non-interactive gui mode"},
    {"help", help_cmd, "print this command"},
    {"list", list_cmd,
     "list [pools | jobs | jobtotals | media <pool=pool-name> | files <jobid=nn>]; from catalog"},
    {"label", label_cmd, "label a tape"},
    {"llist", llist_cmd, "full or long list like list command"},
    {"messages", messagescmd, "messages"},
    {"mount", mount_cmd, "mount <storage-name>"},
    {"prune", prunecmd, "prune expired records from catalog"},
    {"purge", purgecmd, "purge records from catalog"},
    {"python", python_cmd, "python control commands"},
    {"quit", quit_cmd, "quit"},
    {"query", querycmd, "query catalog"},
    {"restore", restore_cmd, "restore files"},
    {"relabel", relabel_cmd, "relabel a tape"},
    {"release", release_cmd, "release <storage-name>"},
    {"reload", reload_cmd, "reload conf file"},
    {"run", run_cmd, "run <job-name>"},
    {"status", status_cmd, "status [storage | client]=<name>"},
    {"setdebug", setdebug_cmd, "sets debug level"},
    {"setip", setip_cmd, "sets new client address -- if authorized"},
    {"show", show_cmd, "show (resource records) [jobs | pools | ... | all]"},
    {"sqlquery", sqlquerycmd, "use SQL to query catalog"},
    {"time", time_cmd, "print current time"},
    {"trace", trace_cmd, "turn on/off trace to file"},
    {"unmount", unmount_cmd, "unmount <storage-name>"},
    {"umount", unmount_cmd, "umount <storage-name> for old-time Unix guys"},
    {"update", update_cmd, "update Volume, Pool or slots"},
    {"use", use_cmd, "use catalog xxx"},
    {"var", var_cmd, "does variable expansion"},
    {"version", version_cmd, "print Director version"},
    {"wait", wait_cmd,
     "wait until no jobs are running [<jobname=name> | <jobid=nnn> | <ujobid=complete_name>]"},
};
// Counted from the array, so a new row needs no second edit. It has to stand in this file, because
// the header declares the array without a size.
const int num_commands = sizeof(commands) / sizeof(commands[0]);

bool parse_ua_args(UAContext* ua) {
  // Must run before do_a_command, which works from arg_count and arg_keys and does not cut the
  // line itself.
  return parse_args(ua->cmd, ua->args, &ua->arg_count, ua->arg_keys, ua->arg_values, MAX_CMD_ARGS);
}

int do_a_command(UAContext* ua, const char* cmd) {
  Dmsg(900, "Command: %s\n", cmd);
  // A blank line has no words and is ignored without an answer.
  if (ua->arg_count == 0) return 1;
  // The control record lasts from one command to the next, so the write storages chosen by the
  // previous command are dropped here. Otherwise they would carry over into this one. This happens
  // even if the word then turns out to be unknown.
  if (ua->jcr && ua->jcr->write_storages) {
    while (ua->jcr->write_storages->size() > 0) ua->jcr->write_storages->remove(0);
  }
  const char* word = ua->arg_keys[0];
  // The typed word and the selected row are both needed below. "q" selects the quit row but is not
  // the exact word "quit", so it still has to pass the Command list. Likewise "exit" is checked
  // under its own key although it shares the handler of quit.
  const ua_cmdstruct* row = find_command(word);
  // The Command list names table words: the right is checked on the word
  // the typed prefix selected, so "re" in a list never grants "restore".
  if (row && (strcmp(word, "quit") == 0 || acl_access_ok(ua, ACL_COMMAND, row->key))) {
    // The handler gets the raw line, but its arguments are already cut in ua.
    return row->func(ua, cmd);
  }
  // Unknown and refused words get the same answer, so the reply does not reveal that a refused
  // command exists. A context without a socket gets no answer.
  if (ua->sock) bnet_fsend(ua->sock, "%s: is an invalid command.\n", word);
  return 1;
}
