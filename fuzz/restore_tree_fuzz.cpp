// Fuzz target: the restore command's file selection. Catalog rows (path, name, FileIndex,
// JobId, hard-link FileIndex) build the tree, then the operator's lines run the selection
// mode (cd, ls, dir, mark, unmark, find, count, estimate...) over a connection.
//
// Input: lines. A line "+path<TAB>name<TAB>FileIndex<TAB>JobId<TAB>LinkFI<TAB>d" adds a
// row (missing fields are empty or 0; "d" makes a directory entry); every other line is
// typed at the selection prompt. A fixed set of rows is always loaded first.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dird/console/ua.h"
#include "dird/console/ua_tree.h"
#include "fuzz/fuzz_peer.h"
#include "lib/attr_codec.h"
#include "lib/message.h"

namespace {

std::vector<std::string> split_tabs(const std::string& s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '\t') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

void add_row(TREE_CTX* tree, const std::string& path, const std::string& name, const std::string& fi,
             const std::string& jobid, const std::string& link, bool dir) {
  struct stat st{};
  st.st_mode = (!name.empty() && !dir ? S_IFREG : S_IFDIR) | 0644;
  st.st_size = 10 + static_cast<off_t>(name.size());
  st.st_nlink = 1;
  char lstat[LSTAT_TEXT_SIZE];
  encode_stat(lstat, &st, atoi(link.c_str()), 1);
  std::string p = path, n = name, f = fi, j = jobid;
  char* fields[] = {p.data(), n.data(), f.data(), j.data(), lstat};
  insert_tree_handler(tree, 5, fields);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The selection mode reports to the console; nothing should reach standard output.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines = fuzz_peer::lines_of(data, size, 200);
  TREE_CTX tree{};
  tree.root = new_tree(0);
  tree.node = tree_root_node(tree.root);
  add_row(&tree, "/a/", "", "1", "1", "0", false);
  add_row(&tree, "/a/", "one", "2", "1", "0", false);
  add_row(&tree, "/a/sub/", "three", "5", "1", "0", false);
  add_row(&tree, "/b/", "target", "6", "2", "0", false);
  add_row(&tree, "/c/", "link", "7", "2", "6", false);
  add_row(&tree, "c:/w/", "x.dll", "8", "2", "0", false);
  std::vector<std::string> typed;
  for (const std::string& l : lines) {
    if (l.empty() || l[0] != '+') {
      typed.push_back(l);
      continue;
    }
    std::vector<std::string> f = split_tabs(l.substr(1));
    f.resize(6);
    add_row(&tree, f[0], f[1], f[2], f[3], f[4], f[5] == "d");
  }
  fuzz_peer::Peer peer(typed, false, "console");
  UAContext* ua = new_ua_context(nullptr);
  ua->sock = peer.daemon();
  tree.ua = ua;
  user_select_files_from_tree(&tree);
  bnet_close(ua->sock);
  ua->sock = nullptr;
  peer.finish();
  free_ua_context(ua);
  free_tree(tree.root);
  return 0;
}
