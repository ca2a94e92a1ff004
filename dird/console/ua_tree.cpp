// Restore file selection: the tree's row handler, marking, and the commands of the selection mode.
#include "dird/console/ua_tree.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "cats/cats.h"
#include "dird/console/ua.h"
#include "dird/console/ua_input.h"
#include "lib/attr_codec.h"
#include "lib/btime.h"
#include "lib/edit.h"
#include "lib/fnmatch.h"
#include "lib/mem_pool.h"
#include "lib/scan.h"

namespace {

// Lets a console user browse a tree of catalogued files and mark what to restore. Catalog rows
// first pass through the row handler, which builds the nodes and settles which version of a file
// each one holds. The selection loop then indexes the hard links, reads commands and dispatches
// them through a table until one returns 0. The commands share the tree context: its current
// directory node, and the extract and extract_dir flags on the nodes, which are the result of the
// selection.
bool is_dir_type(const TREE_NODE* n) { return n->type == TN_DIR || n->type == TN_DIR_NLS; }
// A directory can be chosen for itself alone (extract_dir) or with its contents (extract); either
// one counts as marked.
bool is_marked(const TREE_NODE* n) { return n->extract || n->extract_dir; }

// The marker shown before a name: "*" for extract, "+" for a directory with only extract_dir.
// extract is tested first, so a node with both shows "*". Unmarked nodes give an empty string,
// while tag_char gives a space to keep columns aligned.
const char* tag_of(const TREE_NODE* n) { return n->extract ? "*" : n->extract_dir ? "+" : ""; }
char tag_char(const TREE_NODE* n) { return n->extract ? '*' : n->extract_dir ? '+' : ' '; }

// The words after the command: arg_keys[1..arg_count-1].
bool matches(const UAContext* ua, const TREE_NODE* n, int arg) {
  // The pattern is tested against the node's own name, not its full path. With flags 0, "*" also
  // matches names that start with a dot.
  return fnmatch(ua->arg_keys[arg], n->fname, 0) == 0;
}
// Without an argument everything matches. Only the first pattern is looked at; later words are
// ignored.
bool matches_first(const UAContext* ua, const TREE_NODE* n) { return ua->arg_count < 2 || matches(ua, n, 1); }

// User and group names for listings, the number when the system has none.
class OwnerNames {
 public:
  // Looks up each id once per listing and remembers the result, including the numeric fallback.
  // The returned reference stays valid while other ids are added, because map nodes do not move,
  // so several can be used in one print call.
  const std::string& user(uid_t uid) {
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    struct passwd pw, *res = nullptr;
    char buf[1024];
    // The name is copied into a string because pw.pw_name points into the local buffer.
    std::string name = getpwuid_r(uid, &pw, buf, sizeof(buf), &res) == 0 && res ? pw.pw_name : std::to_string(uid);
    return users_.emplace(uid, name).first->second;
  }
  const std::string& group(gid_t gid) {
    auto it = groups_.find(gid);
    if (it != groups_.end()) return it->second;
    struct group gr, *res = nullptr;
    char buf[1024];
    std::string name = getgrgid_r(gid, &gr, buf, sizeof(buf), &res) == 0 && res ? gr.gr_name : std::to_string(gid);
    return groups_.emplace(gid, name).first->second;
  }

 private:
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

// The catalog attributes of `node`'s chosen version; all zero when not found.
void lookup_attributes(UAContext* ua, const TREE_NODE* node, struct stat* st) {
  // Zeroed first, so a caller can print the result whether or not the lookup succeeds.
  memset(st, 0, sizeof(*st));
  if (!ua->db) return;
  // A directory may be catalogued as its path ("/a/b/") or as a name in its
  // parent ("/a/" and "b"): the name form is tried first.
  const std::string full = tree_path(node);
  // "/a/b/" becomes "/a/b" for the first try. The length test keeps the root "/" from turning into
  // an empty name.
  std::string bare = full;
  if (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  FILE_DBR fdbr{};
  fdbr.JobId = node->JobId;
  bool found = db_get_file_attributes_record(ua->jcr, ua->db, bare.c_str(), nullptr, &fdbr);
  // Only a directory whose path really lost its slash gets the second try; for other nodes it
  // would repeat the same query or make no sense. The record is rebuilt first, so nothing from the
  // failed lookup carries over.
  if (!found && bare != full && node->type != TN_FILE) {
    fdbr = FILE_DBR{};
    fdbr.JobId = node->JobId;
    found = db_get_file_attributes_record(ua->jcr, ua->db, full.c_str(), nullptr, &fdbr);
  }
  if (found) {
    int32_t LinkFI = 0;
    // A failed decode may leave some fields filled in, so the result is cleared again.
    if (!decode_stat(fdbr.LStat, st, &LinkFI)) memset(st, 0, sizeof(*st));
  }
}

// many is used as a format string and must contain exactly one %s for the edited number. none and
// one are sent as plain text.
void send_count(UAContext* ua, int count, const char* none, const char* one, const char* many) {
  char ed[EDIT_BUF_SIZE];
  if (count == 0) {
    bsendmsg(ua, "%s", none);
  } else if (count == 1) {
    bsendmsg(ua, "%s", one);
  } else {
    bsendmsg(ua, many, edit_uint64_with_commas(uint64_t(count), ed));
  }
}

// Changes tree->node only when the path resolves; otherwise the current directory stays. The
// resulting directory is printed in both cases.
int cdcmd(UAContext* ua, TREE_CTX* tree) {
  if (ua->arg_count != 2) {
    bsendmsg(ua, "Too many arguments. Try using double quotes.\n");
    return 1;
  }
  const char* arg = ua->arg_keys[1];
  TREE_NODE* node = tree_cwd(arg, tree->root, tree->node);
  // Drive paths may hang below the root: if "c:/x" is not found, "/c:/x" is tried. Testing arg[0]
  // first keeps the check of arg[1] inside an empty string.
  if (!node && arg[0] && arg[1] == ':') {
    std::string rooted = std::string("/") + arg;
    node = tree_cwd(rooted.c_str(), tree->root, tree->node);
  }
  if (node) {
    tree->node = node;
  } else {
    bsendmsg(ua, "Invalid path given.\n");
  }
  bsendmsg(ua, "cwd is: %s\n", tree_path(tree->node).c_str());
  return 1;
}

int pwdcmd(UAContext* ua, TREE_CTX* tree) {
  bsendmsg(ua, "cwd is: %s\n", tree_path(tree->node).c_str());
  return 1;
}

// Lists only the direct children of the current directory. The "/" is added to nodes that have
// children, so an empty directory is shown without it.
int lscmd(UAContext* ua, TREE_CTX* tree) {
  for (TREE_NODE* n = tree->node->child; n; n = n->sibling) {
    if (matches_first(ua, n)) bsendmsg(ua, "%s%s%s\n", tag_of(n), n->fname, n->child ? "/" : "");
  }
  return 1;
}

// Serves both long listings. The dot form separates its fields with commas for programs, the other
// pads them into columns for people. Each matching child costs a catalog lookup, while owner names
// are looked up once per id.
void list_long(UAContext* ua, TREE_CTX* tree, bool dot) {
  if (!tree->node->child) {
    bsendmsg(ua, "Node %s has no children.\n", tree_path(tree->node).c_str());
    return;
  }
  OwnerNames owners;
  for (TREE_NODE* n = tree->node->child; n; n = n->sibling) {
    if (!matches_first(ua, n)) continue;
    struct stat st;
    lookup_attributes(ua, n, &st);
    char mode[16], size[EDIT_BUF_SIZE], when[MAX_TIME_LENGTH];
    encode_mode(st.st_mode, mode);
    edit_uint64(uint64_t(st.st_size), size);
    const std::string path = tree_path(n);
    std::string line = mode;
    char buf[256];
    if (dot) {
      // The dot form shows the modification time; the form below shows the later of modification
      // and change time.
      encode_time(utime_t(st.st_mtime), when);
      snprintf(buf, sizeof(buf), ",%d,%s,%s,%s,%s,%c,", int(st.st_nlink), owners.user(st.st_uid).c_str(),
               owners.group(st.st_gid).c_str(), size, when, tag_char(n));
    } else {
      encode_time(utime_t(st.st_mtime > st.st_ctime ? st.st_mtime : st.st_ctime), when);
      snprintf(buf, sizeof(buf), "  %2d %-8.8s %-8.8s%10.10s  %s %c", int(st.st_nlink),
               owners.user(st.st_uid).c_str(), owners.group(st.st_gid).c_str(), size, when, tag_char(n));
    }
    line += buf;
    // The path is appended outside the fixed buffer, so a long one is not cut.
    line += path;
    bsendmsg(ua, "%s\n", line.c_str());
  }
}

int dircmd(UAContext* ua, TREE_CTX* tree) {
  list_long(ua, tree, false);
  return 1;
}

int dot_dircmd(UAContext* ua, TREE_CTX* tree) {
  list_long(ua, tree, true);
  return 1;
}

// Searches the whole tree, wherever the current directory is. Results are grouped by pattern, so a
// node that matches two patterns is printed twice.
int findcmd(UAContext* ua, TREE_CTX* tree) {
  if (ua->arg_count < 2) {
    bsendmsg(ua, "No file specification given.\n");
    return 1;
  }
  const size_t count = tree_node_count(tree->root);
  for (int i = 1; i < ua->arg_count; i++) {
    // Starts at 1, so the first node of the table is not offered as a result.
    for (size_t k = 1; k < count; k++) {
      const TREE_NODE* n = tree_node_at(tree->root, k);
      if (matches(ua, n, i)) bsendmsg(ua, "%s%s\n", tag_of(n), tree_path(n).c_str());
    }
  }
  return 1;
}

int countcmd(UAContext* ua, TREE_CTX* tree) {
  uint64_t total = 0, marked = 0;
  const size_t count = tree_node_count(tree->root);
  for (size_t k = 0; k < count; k++) {
    const TREE_NODE* n = tree_node_at(tree->root, k);
    // TN_NEWDIR nodes are left out of the totals here, in the estimate and in the count that
    // set_extract returns.
    if (n->type == TN_NEWDIR) continue;
    total++;
    if (is_marked(n)) marked++;
  }
  char ed1[EDIT_BUF_SIZE], ed2[EDIT_BUF_SIZE];
  bsendmsg(ua, "%s total files/dirs. %s marked to be restored.\n", edit_uint64_with_commas(total, ed1),
           edit_uint64_with_commas(marked, ed2));
  return 1;
}

// Sizes come from the tree (recorded while loading), not from one catalog
// query per marked file.
int estimatecmd(UAContext* ua, TREE_CTX* tree) {
  int total = 0, marked = 0;
  uint64_t bytes = 0;
  const size_t count = tree_node_count(tree->root);
  for (size_t k = 0; k < count; k++) {
    const TREE_NODE* n = tree_node_at(tree->root, k);
    if (n->type == TN_NEWDIR) continue;
    total++;
    if (n->type == TN_FILE) {
      if (n->extract) {
        marked++;
        // Only regular files add bytes; marked directories and special files raise the marked
        // count alone.
        if (n->regular) bytes += n->size;
      }
    } else if (is_marked(n)) {
      marked++;
    }
  }
  char ed[EDIT_BUF_SIZE];
  bsendmsg(ua, "%d total files; %d marked to be restored; %s bytes.\n", total, marked,
           edit_uint64_with_commas(bytes, ed));
  return 1;
}

// Applies each pattern to the children of the current directory and lets set_extract carry the
// change down the tree. The count therefore includes what lies below a match: marking a directory
// that holds 3 files reports 4.
int mark_or_unmark(UAContext* ua, TREE_CTX* tree, bool extract) {
  const char* none = extract ? "No files marked.\n" : "No files unmarked.\n";
  if (ua->arg_count < 2 || !tree->node->child) {
    bsendmsg(ua, "%s", none);
    return 1;
  }
  int count = 0;
  for (int i = 1; i < ua->arg_count; i++) {
    for (TREE_NODE* n = tree->node->child; n; n = n->sibling) {
      if (matches(ua, n, i)) count += set_extract(ua, n, tree, extract);
    }
  }
  if (extract) {
    send_count(ua, count, none, "1 file marked.\n", "%s files marked.\n");
  } else {
    send_count(ua, count, none, "1 file unmarked.\n", "%s files unmarked.\n");
  }
  return 1;
}

int markcmd(UAContext* ua, TREE_CTX* tree) { return mark_or_unmark(ua, tree, true); }
int unmarkcmd(UAContext* ua, TREE_CTX* tree) { return mark_or_unmark(ua, tree, false); }

// Directories matching the arguments get or lose extract_dir; nothing below changes.
int count_dirs(UAContext* ua, TREE_CTX* tree, bool extract_dir) {
  int count = 0;
  for (int i = 1; i < ua->arg_count; i++) {
    for (TREE_NODE* n = tree->node->child; n; n = n->sibling) {
      // Files that match the pattern are skipped, and set_extract is not used, since it would
      // carry the change to everything below.
      if (is_dir_type(n) && matches(ua, n, i)) {
        n->extract_dir = extract_dir;
        count++;
      }
    }
  }
  return count;
}

int markdircmd(UAContext* ua, TREE_CTX* tree) {
  if (ua->arg_count < 2 || !tree->node->child) {
    bsendmsg(ua, "No files marked.\n");
    return 1;
  }
  send_count(ua, count_dirs(ua, tree, true), "No directories marked.\n", "1 directory marked.\n",
             "%s directories marked.\n");
  return 1;
}

int unmarkdircmd(UAContext* ua, TREE_CTX* tree) {
  if (ua->arg_count < 2 || !tree->node->child) {
    bsendmsg(ua, "No directories unmarked.\n");
    return 1;
  }
  const int count = count_dirs(ua, tree, false);
  if (count == 0) {
    bsendmsg(ua, "No directories unmarked.\n");
  } else if (count == 1) {
    bsendmsg(ua, "1 directory unmarked.\n");
  } else {
    bsendmsg(ua, "%d directories unmarked.\n", count);
  }
  return 1;
}

// Goes down into each child that has children, even one that is unmarked or does not match, so a
// marked file deep in the tree is still found. The pattern is applied to each name on its own.
void list_marked(UAContext* ua, const TREE_NODE* dir) {
  for (const TREE_NODE* n = dir->child; n; n = n->sibling) {
    if (matches_first(ua, n) && is_marked(n)) bsendmsg(ua, "%s%s%s\n", tag_of(n), n->fname, n->child ? "/" : "");
    if (n->child) list_marked(ua, n);
  }
}

int lsmarkcmd(UAContext* ua, TREE_CTX* tree) {
  list_marked(ua, tree->node);
  return 1;
}

// Returning 0 is what ends the selection loop. With quit left unset, the loop's caller is told to
// go on with the restore.
int donecmd(UAContext*, TREE_CTX*) { return 0; }

// Ends the loop as done does, but the flag makes user_select_files_from_tree return false.
int quitcmd(UAContext* ua, TREE_CTX*) {
  ua->quit = true;
  return 0;
}

// Declared ahead because the table below refers to it and its body reads the table.
int helpcmd(UAContext* ua, TREE_CTX* tree);

struct TreeCommand {
  const char* name;
  // Returns 1 to stay in selection mode and 0 to leave it.
  int (*func)(UAContext*, TREE_CTX*);
  const char* help;
};

// The order matters, because the first entry that begins with the typed word wins: "d" is dir, "e"
// is estimate and "l" is ls. A short name has to stand before a longer one that starts with it:
// with markdir before mark, typing "mark" would run markdir.
const TreeCommand kCommands[] = {
    {"cd", cdcmd, "change current directory"},
    {"count", countcmd, "count marked files in and below the cd"},
    {"dir", dircmd, "long list current directory, wildcards allowed"},
    {".dir", dot_dircmd, "long list current directory, wildcards allowed"},
    {"done", donecmd, "leave file selection mode"},
    {"estimate", estimatecmd, "estimate restore size"},
    {"exit", donecmd, "same as done command"},
    {"find", findcmd, "find files, wildcards allowed"},
    {"help", helpcmd, "print help"},
    {"ls", lscmd, "list current directory, wildcards allowed"},
    {"lsmark", lsmarkcmd, "list the marked files in and below the cd"},
    {"mark", markcmd, "mark dir/file to be restored recursively, wildcards allowed"},
    {"markdir", markdircmd, "mark directory name to be restored (no files)"},
    {"pwd", pwdcmd, "print current working directory"},
    {"unmark", unmarkcmd, "unmark dir/file to be restored recursively in dir"},
    {"unmarkdir", unmarkdircmd, "unmark directory name only no recursion"},
    {"quit", quitcmd, "quit and do not do restore"},
    {"?", helpcmd, "print help"},
};

int helpcmd(UAContext* ua, TREE_CTX*) {
  bsendmsg(ua, "  Command    Description\n  =======    ===========\n");
  for (const TreeCommand& c : kCommands) {
    // Names that start with a dot work but are left out of the help.
    if (c.name[0] != '.') bsendmsg(ua, "  %-10s %s\n", c.name, c.help);
  }
  bsendmsg(ua, "\n");
  return 1;
}

// Accepts abbreviations without regard to case by comparing only as many characters as were typed.
// "unmark" stops at that entry, while "unmarkd" reaches unmarkdir.
const TreeCommand* find_command(const char* word) {
  const size_t len = strlen(word);
  for (const TreeCommand& c : kCommands) {
    if (strncasecmp(word, c.name, len) == 0) return &c;
  }
  return nullptr;
}

}  // namespace

// Called for each catalog row with path, name, FileIndex, JobId and encoded attributes. It adds a
// node or updates the one already there. Each path through it returns 0, so a row that cannot be
// used is passed over and does not stop the load.
int insert_tree_handler(void* ctx, int num_fields, char** row) {
  TREE_CTX* tree = static_cast<TREE_CTX*>(ctx);
  if (num_fields < 5) return 0;
  const char* path = row[0] ? row[0] : "";
  const char* fname = row[1] ? row[1] : "";
  const int32_t FileIndex = int32_t(strtol(row[2] ? row[2] : "0", nullptr, 10));
  const uint32_t JobId = uint32_t(strtoul(row[3] ? row[3] : "0", nullptr, 10));
  struct stat st;
  int32_t LinkFI = 0;
  // Rows with unreadable attributes still enter the tree, with zeroed values: a named one then
  // counts as a file of size 0 with no link.
  if (!decode_stat(row[4] ? row[4] : "", &st, &LinkFI)) {
    memset(&st, 0, sizeof(st));
    LinkFI = 0;
  }
  // A directory comes either as its path with an empty name or, as the
  // File daemons here send it, as a name whose attributes say directory.
  int type;
  // A path that starts with a slash or backslash gives TN_DIR; one such as "c:/" gives TN_DIR_NLS.
  if (*fname && !S_ISDIR(st.st_mode)) {
    type = TN_FILE;
  } else if (path[0] == '/' || path[0] == '\\') {
    type = TN_DIR;
  } else {
    type = TN_DIR_NLS;
  }
  const bool hard_link = LinkFI != 0;
  TREE_NODE* node = insert_tree_node(path, fname, type, tree->root, nullptr);
  if (!node) return 0;
  // Decides between two rows for the same file. Within one job the higher FileIndex stays, or the
  // lower one for a hard link: with 7 stored, a new 5 is ignored for a plain file but replaces it
  // for a link. A row from a different job replaces the node, so the order in which jobs are
  // loaded decides the version.
  const bool keep = !node->inserted && node->JobId == JobId &&
                    (hard_link ? FileIndex > node->FileIndex : FileIndex < node->FileIndex);
  if (!keep) {
    node->hard_link = hard_link;
    node->soft_link = 0;
    node->FileIndex = FileIndex;
    node->JobId = JobId;
    node->type = uint8_t(type);
    node->regular = S_ISREG(st.st_mode);
    node->size = node->regular && st.st_size > 0 ? uint64_t(st.st_size) : 0;
    tree_set_link(tree->root, node, LinkFI);
    // With "all" given, nodes are marked while loading, so the user starts from a full selection
    // and removes from it.
    if (tree->all) {
      node->extract = 1;
      if (is_dir_type(node)) node->extract_dir = 1;
    }
  }
  if (node->inserted) {
    tree->count++;
    // Prints a "+" as progress once more than delta_count new nodes have come in since the last
    // one: with 100, the first appears at node 101. A delta_count of 0 turns it off.
    if (tree->delta_count > 0 && tree->count - tree->last_count > tree->delta_count) {
      bsendmsg(tree->ua, "+");
      tree->last_count = tree->count;
    }
  }
  // Counts rows, including those that changed nothing, whereas count above covers new nodes only.
  tree->inserted++;
  return 0;
}

// Sets or clears the marks on a node and on everything below it, and returns how many nodes were
// visited, whether or not their state changed. Marking also reaches sideways to a hard link's
// target and upwards to the parent directories.
int set_extract(UAContext* ua, TREE_NODE* node, TREE_CTX* tree, bool extract) {
  int count = 0;
  node->extract = extract;
  if (is_dir_type(node)) node->extract_dir = extract;
  if (node->type != TN_NEWDIR) count++;
  if (node->type != TN_FILE) {
    for (TREE_NODE* n = node->child; n; n = n->sibling) count += set_extract(ua, n, tree, extract);
  } else if (extract && node->hard_link) {
    // The file this link points to: the first node of the same job with
    // that FileIndex, from the map made when the tree was loaded.
    TREE_NODE* target = tree_link_target(tree->root, node);
    // The link's data is stored with its target, so the target is marked too. It is not added to
    // the count, and unmarking the link leaves it marked.
    if (target) {
      target->extract = 1;
      if (is_dir_type(target)) target->extract_dir = 1;
    }
  }
  if (extract) {
    // The directories above get only extract_dir, so they are restored themselves without their
    // other contents. The climb stops at the first parent already marked, which keeps marking a
    // large directory from walking to the root for each file.
    for (TREE_NODE* p = node->parent; p && !p->extract_dir; p = p->parent) p->extract_dir = 1;
  }
  return count;
}

// Runs the selection dialogue and returns true if the restore should go on. quit, or input that
// ends before done, gives false. The marks stay in the tree for the caller to read.
bool user_select_files_from_tree(TREE_CTX* tree) {
  // Needs the fully loaded tree and must come before the first command, since marking a hard link
  // looks up its target through this index.
  tree_index_links(tree->root);
  // A context of its own on the restore command's connection.
  UAContext* ua = new_ua_context(tree->ua->jcr);
  ua->sock = tree->ua->sock;
  ua->db = tree->ua->db;
  ua->catalog = tree->ua->catalog;
  ua->console = tree->ua->console;
  bsendmsg(ua,
           "\nYou are now entering file selection mode where you add (mark) and\n"
           "remove (unmark) files to be restored. No files are initially added, unless\n"
           "you used the \"all\" keyword on the command line.\n"
           "Enter \"done\" to leave this mode.\n\n");
  tree->node = tree_root_node(tree->root);
  bsendmsg(ua, "cwd is: %s\n", tree_path(tree->node).c_str());
  bool answered = true;
  for (;;) {
    // A failed read means no more input can come, which must not be taken for done.
    if (!get_cmd(ua, "$ ")) {
      answered = false;
      break;
    }
    parse_args_only(ua->cmd, ua->args, &ua->arg_count, ua->arg_keys, ua->arg_values, MAX_CMD_ARGS);
    // An empty line has no words and so no command; it gets the same message as an unknown one.
    const TreeCommand* c = ua->arg_count > 0 ? find_command(ua->arg_keys[0]) : nullptr;
    if (!c) {
      bsendmsg(ua, "Illegal command. Enter \"done\" to exit.\n");
      continue;
    }
    if (c->func(ua, tree) == 0) break;
  }
  // Worked out before the context is freed, because quit is stored in it.
  const bool go_on = answered && !ua->quit;
  ua->sock = nullptr;  // the connection stays the restore command's
  free_ua_context(ua);
  return go_on;
}
