// Tests of restore file selection: catalog rows into the tree (newest version wins), marking rules, and the selection mode against a scripted operator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dird/console/ua.h"
#include "dird/console/ua_tree.h"
#include "lib/attr_codec.h"
#include "tests/dird/scripted_peer.h"

using dirtest::ScriptedPeer;

namespace {

const char* kEnd = "<<end>>";

// A loaded selection; rows are (path, name, FileIndex, JobId, size, LinkFI).
struct Selection {
  TREE_CTX tree{};
  Selection() {
    tree.root = new_tree(0);
    tree.node = tree_root_node(tree.root);
  }
  ~Selection() { free_tree(tree.root); }
  void row(const char* path, const char* name, int fi, int jobid, long size = 10, int link = 0, bool dir = false) {
    struct stat st{};
    st.st_mode = (*name && !dir ? S_IFREG : S_IFDIR) | 0644;
    st.st_size = size;
    st.st_nlink = 1;
    char lstat[LSTAT_TEXT_SIZE];
    encode_stat(lstat, &st, link, 1);
    std::string fis = std::to_string(fi), jobs = std::to_string(jobid);
    char* fields[] = {const_cast<char*>(path), const_cast<char*>(name), fis.data(), jobs.data(), lstat};
    insert_tree_handler(&tree, 5, fields);
  }
  TREE_NODE* at(const char* path) {
    TREE_NODE* n = tree_cwd(path, tree.root, tree_root_node(tree.root));
    if (n) return n;
    // A file: its directory, then the name.
    std::string p = path;
    size_t slash = p.rfind('/');
    TREE_NODE* dir = tree_cwd(p.substr(0, slash + 1).c_str(), tree.root, tree_root_node(tree.root));
    return dir ? tree_find_child(tree.root, dir, p.substr(slash + 1).c_str()) : nullptr;
  }
};

// Runs the selection mode with the operator typing `lines` (then the
// connection drops when `drop`, else a final "done"); returns what the
// console saw and the mode's result.
std::string select_with(Selection& s, const std::vector<std::string>& lines, bool* result, bool drop = false) {
  ScriptedPeer peer;
  std::string seen;
  peer.start([&](ScriptedPeer& p) {
    size_t next = 0;
    for (;;) {
      int32_t n = bnet_recv(p.sock());
      if (n == BNET_SIGNAL && p.sock()->msglen == NETSIG_PROMPT) {
        if (next < lines.size()) {
          seen += "|" + lines[next] + "|\n";
          p.send(lines[next++]);
        } else if (drop) {
          p.fail_silently_close();
          return;
        } else {
          p.send("done");
        }
        continue;
      }
      if (n < 0) break;
      if (p.sock()->msg == std::string(kEnd)) break;
      seen += p.sock()->msg;
    }
  });
  UAContext* ua = new_ua_context(nullptr);
  ua->sock = peer.director();
  s.tree.ua = ua;
  *result = user_select_files_from_tree(&s.tree);
  if (!drop) bsendmsg(ua, "%s", kEnd);
  peer.join();
  ua->sock = nullptr;
  free_ua_context(ua);
  return seen;
}

TEST(RestoreTreeLoad, NewestVersionWinsWithinAndAcrossJobs) {
  Selection s;
  s.row("/d/", "", 3, 1);          // directory, listed twice in job 1
  s.row("/d/", "", 7, 1);
  s.row("/d/", "", 5, 1);          // a lower index of the same job: kept 7
  s.row("/d/", "f", 4, 1, 100);    // Full
  s.row("/d/", "f", 9, 2, 250);    // Incremental: the later job wins whatever its index
  s.row("/d/", "hl", 12, 1, 5, 4); // a hard link: the first copy of the job wins
  s.row("/d/", "hl", 15, 1, 5, 4);
  s.row("/d/", "g", 20, 2, 30);
  s.row("/d/", "g", 2, 1, 40);     // an older job loaded later still replaces (rows come oldest first)
  EXPECT_EQ(s.at("/d/")->FileIndex, 7);
  EXPECT_EQ(s.at("/d/")->type, TN_DIR);
  EXPECT_EQ(s.at("/d/f")->JobId, 2u);
  EXPECT_EQ(s.at("/d/f")->size, 250u);
  EXPECT_EQ(s.at("/d/hl")->FileIndex, 12);
  EXPECT_TRUE(s.at("/d/hl")->hard_link);
  EXPECT_EQ(s.at("/d/g")->JobId, 1u);
  EXPECT_EQ(s.tree.inserted, 9);
  EXPECT_EQ(s.tree.count, 4);  // d, f, hl, g
  // Drive-letter directories are of the other directory type.
  s.row("c:/w/", "", 30, 2);
  EXPECT_EQ(s.at("/c:/w/")->type, TN_DIR_NLS);
  // A directory sent as a name in its parent, after its contents.
  s.row("/e/sub/", "leaf", 31, 2);
  s.row("/e/", "sub", 32, 2, 0, 0, true);
  TREE_NODE* sub = s.at("/e/sub/");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->type, TN_DIR);
  EXPECT_EQ(sub->FileIndex, 32);
  EXPECT_EQ(set_extract(nullptr, sub, &s.tree, true), 2);
  EXPECT_TRUE(s.at("/e/sub/leaf")->extract);
}

TEST(RestoreTreeLoad, AllMarksWhileLoadingAndProgressMarksAreSent) {
  Selection s;
  s.tree.all = true;
  s.tree.delta_count = 2;
  ScriptedPeer peer;
  std::string seen;
  peer.start([&](ScriptedPeer& p) {
    while (bnet_recv(p.sock()) > 0 && p.sock()->msg != std::string(kEnd)) seen += p.sock()->msg;
  });
  UAContext* ua = new_ua_context(nullptr);
  ua->sock = peer.director();
  s.tree.ua = ua;
  for (int i = 1; i <= 7; i++) s.row("/x/", ("f" + std::to_string(i)).c_str(), i, 1);
  s.row("/x/", "", 8, 1);
  bsendmsg(ua, "%s", kEnd);
  peer.join();
  ua->sock = nullptr;
  free_ua_context(ua);
  EXPECT_EQ(seen, "++");  // after the 3rd and the 6th new entry
  EXPECT_TRUE(s.at("/x/f3")->extract);
  EXPECT_TRUE(s.at("/x/")->extract && s.at("/x/")->extract_dir);
}

TEST(RestoreTreeMark, RecursiveMarksParentsAndHardLinks) {
  Selection s;
  s.row("/a/", "", 1, 1);
  s.row("/a/", "one", 2, 1);
  s.row("/a/sub/", "", 3, 1);
  s.row("/a/sub/", "two", 4, 1);
  s.row("/b/", "target", 5, 1);
  s.row("/c/", "link", 6, 1, 0, 5);
  tree_index_links(s.tree.root);
  // Marking a file in an unmarked directory gives every parent extract_dir.
  EXPECT_EQ(set_extract(nullptr, s.at("/a/sub/two"), &s.tree, true), 1);
  EXPECT_TRUE(s.at("/a/sub/")->extract_dir);
  EXPECT_FALSE(s.at("/a/sub/")->extract);
  EXPECT_TRUE(s.at("/a/")->extract_dir);
  // A directory: itself and everything below; TN_NEWDIR nodes do not count.
  EXPECT_EQ(set_extract(nullptr, s.at("/a/"), &s.tree, true), 4);
  EXPECT_EQ(set_extract(nullptr, tree_root_node(s.tree.root), &s.tree, false), 6);
  EXPECT_FALSE(s.at("/a/one")->extract);
  // A hard link brings the file it links to, in another directory.
  EXPECT_EQ(set_extract(nullptr, s.at("/c/link"), &s.tree, true), 1);
  EXPECT_TRUE(s.at("/b/target")->extract);
  // Unmarking never follows links.
  set_extract(nullptr, s.at("/c/link"), &s.tree, false);
  EXPECT_TRUE(s.at("/b/target")->extract);
}

TEST(RestoreTreeSelect, CommandsAnswerAsTheOperatorExpects) {
  Selection s;
  s.row("/a/", "", 1, 1);
  s.row("/a/", "one", 2, 1, 1000);
  s.row("/a/", "two", 3, 1, 2000);
  s.row("/a/sub/", "", 4, 1);
  s.row("/a/sub/", "three", 5, 1, 4000);
  s.row("c:/w/", "x.dll", 6, 1, 8);
  s.row("/empty/", "", 7, 1);
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> shown;
  } cases[] = {
      {{"pwd", "cd", "cd a b", "cd /nowhere"},
       {"cwd is: /\n", "Too many arguments. Try using double quotes.\n", "Invalid path given.\n"}},
      {{"cd c:/w", "pwd"}, {"cwd is: /c:/w/\n"}},
      {{"", "frobnicate"}, {"Illegal command. Enter \"done\" to exit.\n$ |frobnicate|\nIllegal command."}},
      {{"cd /a", "ls", "ls t*"}, {"one\ntwo\nsub/\n", "|ls t*|\ntwo\n"}},
      {{"cd /a", "markdir one", "markdir s*", "unmarkdir s*", "unmarkdir nothing"},
       {"No directories marked.\n", "1 directory marked.\n", "1 directory unmarked.\n",
        "No directories unmarked.\n"}},
      {{"cd /a", "m *", "count", "estimate", "lsmark", "u t*", "find t*", "unmark nothing"},
       {"4 files marked.\n", "7 total files/dirs. 5 marked to be restored.\n",
        "7 total files; 5 marked to be restored; 7,000 bytes.\n", "*one\n*two\n*sub/\n*three\n",
        "1 file unmarked.\n", "|find t*|\n/a/two\n*/a/sub/three\n", "No files unmarked.\n"}},
      {{"mark"}, {"No files marked.\n"}},
      {{"find"}, {"No file specification given.\n"}},
      {{"cd /a/sub/three"}, {"Invalid path given.\ncwd is: /\n"}},
      {{"cd /empty", "dir"}, {"Node /empty/ has no children.\n"}},
      {{"cd /a", "dir t*", ".dir t*"},
       {"|dir t*|\n----------   0 root     root             0  1970-01-01 00:00:00  /a/two\n$ ",
        "|.dir t*|\n----------,0,root,root,0,1970-01-01 00:00:00, ,/a/two\n$ "}},
      {{"?"}, {"  Command    Description\n  =======    ===========\n  cd         change current directory\n",
               "  quit       quit and do not do restore\n  ?          print help\n\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[0] + " ...");
    set_extract(nullptr, tree_root_node(s.tree.root), &s.tree, false);
    for (size_t i = 0; i < tree_node_count(s.tree.root); i++) tree_node_at(s.tree.root, i)->extract_dir = 0;
    bool result = false;
    std::string seen = select_with(s, c.lines, &result);
    EXPECT_TRUE(result);
    EXPECT_NE(seen.find("\nYou are now entering file selection mode"), std::string::npos) << seen;
    for (const std::string& text : c.shown) EXPECT_NE(seen.find(text), std::string::npos) << text << "\n--\n" << seen;
    EXPECT_EQ(seen.find("  .dir"), std::string::npos);  // help leaves out the dot command
  }
}

TEST(RestoreTreeSelect, QuitCancelAndADroppedConsoleRestoreNothing) {
  Selection s;
  s.row("/a/", "one", 2, 1);
  bool result = true;
  select_with(s, {"mark a", "quit"}, &result);
  EXPECT_FALSE(result);
  select_with(s, {"mark a", "."}, &result);
  EXPECT_FALSE(result);
  select_with(s, {"cd /a", "mark one"}, &result, true);
  EXPECT_FALSE(result);
  select_with(s, {"exit"}, &result);
  EXPECT_TRUE(result);
}

}  // namespace
