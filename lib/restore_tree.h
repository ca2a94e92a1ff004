// The restore tree: every file of the jobs chosen for a restore as an in-memory directory tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Node types.
constexpr uint8_t TN_NEWDIR = 2;   // a directory known only as a component of another entry's path
constexpr uint8_t TN_DIR = 3;      // a directory whose path begins with "/" (or "\")
constexpr uint8_t TN_DIR_NLS = 4;  // any other directory (a path with a drive letter)
constexpr uint8_t TN_FILE = 5;

// One entry. Nodes live in the tree's arena and never move; names are kept in
// the tree's name store. Children are kept in the order they were created.
struct s_tree_node {
  s_tree_node* parent;
  s_tree_node* sibling;      // next child of the same parent
  s_tree_node* child;        // first child
  s_tree_node* last_child;
  const char* fname;         // last path component ("" for the root)
  uint64_t size;             // size of the chosen version when it is a regular file, else 0
  int32_t FileIndex;         // version chosen
  uint32_t JobId;
  uint8_t type;
  uint8_t extract : 1;       // restore this entry
  uint8_t extract_dir : 1;   // restore the directory entry itself
  uint8_t hard_link : 1;     // a hard link to an earlier file of its job
  uint8_t soft_link : 1;     // always clear in restore trees
  uint8_t inserted : 1;      // created by the last insert_tree_node
  uint8_t regular : 1;       // the chosen version is a regular file
};
using TREE_NODE = s_tree_node;

struct s_tree_root;
using TREE_ROOT = s_tree_root;

// A new empty tree sized for about `count` entries (0 when unknown). Free it
// with free_tree.
TREE_ROOT* new_tree(uint64_t count);
void free_tree(TREE_ROOT* root);

// The node of the root directory "/" (the first node of the creation order).
TREE_NODE* tree_root_node(TREE_ROOT* root);

// Finds or creates the entry `fname` in directory `path` (a catalog path,
// "/a/b/"; for a directory's own entry `fname` is "" and the entry is the
// path's last component). Missing path components are created as TN_NEWDIR;
// a created entry gets `type`. `parent` is accepted for the callers' form and
// must be null. Returns the node with `inserted` set when it was created, or
// null for an entry that cannot be named (an empty path and name).
TREE_NODE* insert_tree_node(const char* path, const char* fname, int type, TREE_ROOT* root,
                            TREE_NODE* parent);

// Resolves `path` against directory `cwd` ("/" at the start: from the root;
// "." and ".." understood; a trailing "/" allowed). Returns the node when it
// is a directory or has children, else null.
TREE_NODE* tree_cwd(const char* path, TREE_ROOT* root, TREE_NODE* cwd);

// The child of `dir` named `name`, or null.
TREE_NODE* tree_find_child(TREE_ROOT* root, const TREE_NODE* dir, const char* name);

// Writes the full path of `node` into `buf` (`size` bytes): "/" for the root,
// a trailing "/" for a directory or a node with children. False (buf
// emptied) when it does not fit.
bool tree_getpath(const TREE_NODE* node, char* buf, size_t size);
std::string tree_path(const TREE_NODE* node);

// The nodes in creation order: index 0 is the root, then one per created
// entry; tree_node_at requires index < tree_node_count.
size_t tree_node_count(const TREE_ROOT* root);
TREE_NODE* tree_node_at(const TREE_ROOT* root, size_t index);

// Hard links. tree_set_link records that `node`'s chosen version links to
// FileIndex `LinkFI` of its own job (0 forgets it). tree_index_links, called
// once the tree is loaded, finds for every recorded link the first node in
// creation order holding that JobId and FileIndex; tree_link_target then
// gives it (null when there is none or the tree was not indexed).
void tree_set_link(TREE_ROOT* root, const TREE_NODE* node, int32_t LinkFI);
void tree_index_links(TREE_ROOT* root);
TREE_NODE* tree_link_target(const TREE_ROOT* root, const TREE_NODE* node);

// Bytes the tree holds (nodes, names, index and link maps) and the bytes of
// the names alone (each with its null).
size_t tree_memory_bytes(const TREE_ROOT* root);
size_t tree_name_bytes(const TREE_ROOT* root);
