// Tests of the restore tree: inserting catalog paths, resolving and rebuilding paths, creation order and hard-link maps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/restore_tree.h"

namespace {

struct Tree {
  TREE_ROOT* root = new_tree(0);
  ~Tree() { free_tree(root); }
  TREE_NODE* add(const char* path, const char* fname, int type) {
    return insert_tree_node(path, fname, type, root, nullptr);
  }
};

TEST(RestoreTree, InsertCreatesComponentsOnceAndRebuildsPaths) {
  Tree t;
  TREE_NODE* f = t.add("/home/kern/", "notes.txt", TN_FILE);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->inserted);
  EXPECT_EQ(tree_path(f), "/home/kern/notes.txt");
  // The components are TN_NEWDIR until their own row comes.
  TREE_NODE* kern = f->parent;
  EXPECT_EQ(kern->type, TN_NEWDIR);
  EXPECT_EQ(tree_path(kern), "/home/kern/");
  TREE_NODE* again = t.add("/home/kern/", "", TN_DIR);
  EXPECT_EQ(again, kern);
  EXPECT_FALSE(again->inserted);
  // The same file again: the same node, not inserted.
  TREE_NODE* f2 = t.add("/home/kern/", "notes.txt", TN_FILE);
  EXPECT_EQ(f2, f);
  EXPECT_FALSE(f2->inserted);
  // Another directory, then back: the path cache must not confuse them.
  TREE_NODE* g = t.add("/etc/", "passwd", TN_FILE);
  TREE_NODE* h = t.add("/home/kern/", "todo", TN_FILE);
  EXPECT_EQ(tree_path(g), "/etc/passwd");
  EXPECT_EQ(h->parent, kern);
  // Children in creation order.
  EXPECT_EQ(kern->child, f);
  EXPECT_EQ(f->sibling, h);
  EXPECT_EQ(tree_path(tree_root_node(t.root)), "/");
  // Root, home, kern, notes.txt, etc, passwd, todo.
  ASSERT_EQ(tree_node_count(t.root), 7u);
  std::vector<std::string> order;
  for (size_t i = 0; i < tree_node_count(t.root); i++) order.push_back(tree_path(tree_node_at(t.root, i)));
  EXPECT_EQ(order, (std::vector<std::string>{"/", "/home/", "/home/kern/", "/home/kern/notes.txt", "/etc/",
                                             "/etc/passwd", "/home/kern/todo"}));
  // A name that does not fit the buffer.
  char small[8];
  EXPECT_FALSE(tree_getpath(f, small, sizeof(small)));
  EXPECT_STREQ(small, "");
}

TEST(RestoreTree, CwdResolvesRelativeAbsoluteAndParentPaths) {
  Tree t;
  t.add("/a/b/", "f", TN_FILE);
  t.add("c:/win/", "x.dll", TN_FILE);
  TREE_NODE* top = tree_root_node(t.root);
  TREE_NODE* b = tree_cwd("/a/b/", t.root, top);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(tree_path(b), "/a/b/");
  struct Case {
    const char* path;
    TREE_NODE* from;
    const char* want;  // null: no node
  } cases[] = {
      {"..", b, "/a/"},         {"../..", b, "/"},       {"../../..", b, "/"}, {"./", b, "/a/b/"},
      {"/", b, "/"},            {"b", b->parent, "/a/b/"}, {"f", b, nullptr},   // a file is no directory
      {"missing", b, nullptr},  {"c:/win", top, "/c:/win/"}, {"c:/win", b, nullptr},
      {"/c:/win", b, "/c:/win/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TREE_NODE* n = tree_cwd(c.path, t.root, c.from);
    if (!c.want) {
      EXPECT_EQ(n, nullptr);
    } else {
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(tree_path(n), c.want);
    }
  }
}

TEST(RestoreTree, ManyEntriesInOneDirectoryStayFindable) {
  Tree t;
  const int n = 200000;  // past several growths of the index
  for (int i = 0; i < n; i++) t.add("/big/", ("f" + std::to_string(i)).c_str(), TN_FILE);
  TREE_NODE* big = tree_cwd("/big", t.root, tree_root_node(t.root));
  ASSERT_NE(big, nullptr);
  for (int i = 0; i < n; i += 997) {
    TREE_NODE* f = tree_find_child(t.root, big, ("f" + std::to_string(i)).c_str());
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->fname, "f" + std::to_string(i));
  }
  EXPECT_EQ(tree_find_child(t.root, big, "f"), nullptr);
  EXPECT_EQ(tree_node_count(t.root), size_t(n) + 2);
  // Bytes per entry beside its name stay small.
  const double per_node = double(tree_memory_bytes(t.root) - tree_name_bytes(t.root)) / n;
  EXPECT_LT(per_node, 150.0);
}

TEST(RestoreTree, LinkTargetIsTheFirstNodeOfTheJobWithThatIndex) {
  Tree t;
  auto node = [&](const char* path, const char* name, uint32_t JobId, int32_t FileIndex) {
    TREE_NODE* n = t.add(path, name, TN_FILE);
    n->JobId = JobId;
    n->FileIndex = FileIndex;
    return n;
  };
  TREE_NODE* old = node("/a/", "orig", 1, 4);
  TREE_NODE* target = node("/b/", "orig", 2, 4);
  node("/c/", "same-index", 2, 4);
  TREE_NODE* link = node("/d/", "link", 2, 9);
  tree_set_link(t.root, link, 4);
  EXPECT_EQ(tree_link_target(t.root, link), nullptr);  // not indexed yet
  tree_index_links(t.root);
  EXPECT_EQ(tree_link_target(t.root, link), target);
  EXPECT_EQ(tree_link_target(t.root, old), nullptr);
  tree_set_link(t.root, link, 0);
  EXPECT_EQ(tree_link_target(t.root, link), nullptr);
}

}  // namespace
