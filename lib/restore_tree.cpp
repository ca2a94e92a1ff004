// The restore tree: nodes in fixed chunks, names in a packed store, one open-addressing index of (parent, name).
#include "lib/restore_tree.h"

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

// Builds a tree of directories and files from path and name pairs and answers lookups, path and
// hard-link queries on it. Inserts walk the path through resolve_dir and child_of, which probe one
// hash index shared by all directories and create a node only on a miss. Nodes and names live in
// chunks that never move, so pointers to them stay valid until free_tree. Hard links need an
// order: tree_set_link records them, tree_index_links then finds their targets, and only after
// that can tree_link_target answer.
constexpr size_t kNodesPerChunk = size_t(1) << 16;
constexpr size_t kNameChunk = size_t(1) << 20;

// The parent's address is mixed into the start value, so equal names in different directories
// usually begin at different slots. The final shift folds high bits into the low ones, which are
// all that the slot mask keeps.
uint64_t name_hash(const TREE_NODE* parent, const char* name, size_t len) {
  uint64_t h = 1469598103934665603ull ^ (uint64_t(reinterpret_cast<uintptr_t>(parent)) * 0x9E3779B97F4A7C15ull);
  for (size_t i = 0; i < len; i++) {
    h ^= uint8_t(name[i]);
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}

}  // namespace

struct s_tree_root {
  TREE_NODE top{};
  std::vector<std::unique_ptr<TREE_NODE[]>> chunks;  // every chunk but the last is full
  // Starts as "full" so that the first new_node allocates a chunk while the list is still empty.
  size_t used_in_last = kNodesPerChunk;
  size_t nodes = 0;                                   // created entries (the root not counted)
  std::vector<std::unique_ptr<char[]>> name_chunks;
  size_t name_free = 0;
  char* name_at = nullptr;
  size_t name_store_bytes = 0;
  size_t name_bytes = 0;
  // Index of the children of every node: slots hold nodes, null for free.
  std::vector<TREE_NODE*> slots;
  // slots.size() - 1; the size must stay a power of two for the mask to act as a modulo.
  size_t slot_mask = 0;
  // The directory of the last insert: catalog rows come grouped by path.
  std::string last_path;
  TREE_NODE* last_dir = nullptr;
  // Hard links: node -> FileIndex it links to; (JobId, FileIndex) -> first node.
  std::unordered_map<const TREE_NODE*, int32_t> links;
  std::unordered_map<uint64_t, TREE_NODE*> link_targets;
};

namespace {

// The cast to uint32_t keeps a negative FileIndex from spreading into the JobId half. JobId 2 with
// FileIndex 5 gives 0x0000000200000005.
uint64_t link_key(uint32_t JobId, int32_t FileIndex) { return (uint64_t(JobId) << 32) | uint32_t(FileIndex); }

// Copies the name with a terminator into the current chunk. When it does not fit, the chunk's
// remaining tail is given up, and a name longer than kNameChunk gets a chunk of its own size.
const char* store_name(TREE_ROOT* root, const char* name, size_t len) {
  if (len == 0) return "";
  if (len + 1 > root->name_free) {
    const size_t want = len + 1 > kNameChunk ? len + 1 : kNameChunk;
    root->name_chunks.emplace_back(new char[want]);
    root->name_at = root->name_chunks.back().get();
    root->name_free = want;
    root->name_store_bytes += want;
  }
  char* at = root->name_at;
  memcpy(at, name, len);
  at[len] = 0;
  root->name_at += len + 1;
  root->name_free -= len + 1;
  root->name_bytes += len + 1;
  return at;
}

// Rehashes every node from its parent and fname, so both must be set before a node enters the
// index. Names are unique within a directory, so no comparison is needed here.
void grow_index(TREE_ROOT* root, size_t capacity) {
  std::vector<TREE_NODE*> old;
  old.swap(root->slots);
  root->slots.assign(capacity, nullptr);
  root->slot_mask = capacity - 1;
  for (TREE_NODE* n : old) {
    if (!n) continue;
    size_t i = name_hash(n->parent, n->fname, strlen(n->fname)) & root->slot_mask;
    while (root->slots[i]) i = (i + 1) & root->slot_mask;
    root->slots[i] = n;
  }
}

// Smallest power of two, from 1024 up, that holds `count` at 70% fill: for 1000, 1024 allows 716
// and 2048 allows 1433, so 2048.
size_t capacity_for(uint64_t count) {
  size_t cap = 1024;
  while (cap * 7 / 10 < count) cap <<= 1;
  return cap;
}

// The slot of child `name` of `dir`: the node's slot when it exists, else
// the free slot where it belongs.
size_t find_slot(const TREE_ROOT* root, const TREE_NODE* dir, const char* name, size_t len) {
  size_t i = name_hash(dir, name, len) & root->slot_mask;
  // Ends because child_of keeps at least 30% of the slots free.
  for (;;) {
    const TREE_NODE* n = root->slots[i];
    if (!n) return i;
    // `name` may be a piece of a longer path without a terminator, so the length check is
    // separate: it keeps "ab" from matching a stored "abc".
    if (n->parent == dir && strncmp(n->fname, name, len) == 0 && n->fname[len] == 0) return i;
    i = (i + 1) & root->slot_mask;
  }
}

TREE_NODE* new_node(TREE_ROOT* root) {
  if (root->used_in_last == kNodesPerChunk) {
    root->chunks.emplace_back(new TREE_NODE[kNodesPerChunk]);
    root->used_in_last = 0;
  }
  TREE_NODE* n = &root->chunks.back()[root->used_in_last++];
  // Cleared as handed out, so the child, sibling and last_child links start null.
  memset(static_cast<void*>(n), 0, sizeof(*n));
  root->nodes++;
  return n;
}

// Finds or creates child `name` (of `len` bytes) of `dir`; `*created` tells which.
TREE_NODE* child_of(TREE_ROOT* root, TREE_NODE* dir, const char* name, size_t len, int type, bool* created) {
  // Must come before find_slot, since growing moves every slot. With 1024 slots, the 717th node
  // triggers it.
  if ((root->nodes + 1) * 10 > root->slots.size() * 7) grow_index(root, root->slots.size() * 2);
  const size_t slot = find_slot(root, dir, name, len);
  // An existing child is returned as it is; `type` is ignored for it.
  if (root->slots[slot]) {
    *created = false;
    return root->slots[slot];
  }
  TREE_NODE* n = new_node(root);
  n->fname = store_name(root, name, len);
  n->parent = dir;
  n->type = uint8_t(type);
  // last_child makes appending constant time and keeps siblings in insertion order.
  if (dir->last_child) {
    dir->last_child->sibling = n;
  } else {
    dir->child = n;
  }
  dir->last_child = n;
  root->slots[slot] = n;
  *created = true;
  return n;
}

// The directory node of `path`, its last component created with `last_type`
// when `last_type` is not TN_NEWDIR; `*created` tells whether that last
// component is new.
TREE_NODE* resolve_dir(TREE_ROOT* root, const char* path, int last_type, bool* created) {
  // Leading, doubled and trailing slashes are skipped, so "a/b" and "/a//b/" give the same node.
  // An empty path or one of slashes alone gives the root.
  TREE_NODE* dir = &root->top;
  *created = false;
  const char* p = path;
  while (*p) {
    while (*p == '/') p++;
    if (!*p) break;
    const char* end = strchr(p, '/');
    const size_t len = end ? size_t(end - p) : strlen(p);
    const char* next = p + len;
    while (*next == '/') next++;
    const bool last = *next == 0;
    bool made = false;
    dir = child_of(root, dir, p, len, last ? last_type : TN_NEWDIR, &made);
    if (last) *created = made;
    p = next;
  }
  return dir;
}

}  // namespace

// `count` only presizes the index; inserting more entries makes it grow.
TREE_ROOT* new_tree(uint64_t count) {
  TREE_ROOT* root = new TREE_ROOT;
  root->top.fname = "";
  root->top.type = TN_NEWDIR;
  grow_index(root, capacity_for(count));
  return root;
}

void free_tree(TREE_ROOT* root) { delete root; }

TREE_NODE* tree_root_node(TREE_ROOT* root) { return &root->top; }

TREE_NODE* insert_tree_node(const char* path, const char* fname, int type, TREE_ROOT* root, TREE_NODE* parent) {
  (void)parent;
  if (!fname || !*fname) {
    // A directory's own entry: the path's last component.
    if (!path || !*path) return nullptr;
    bool created = false;
    TREE_NODE* dir = resolve_dir(root, path, type, &created);
    if (dir == &root->top) {
      root->top.inserted = 0;
      return dir;
    }
    // Describes this call only: a repeated insert of the same entry sets it back to 0.
    dir->inserted = created;
    return dir;
  }
  TREE_NODE* dir;
  // Compares the raw text, which is cheaper than a walk; another spelling of the same path merely
  // misses and is resolved again.
  if (root->last_dir && root->last_path == path) {
    dir = root->last_dir;
  } else {
    bool created = false;
    dir = resolve_dir(root, path, TN_NEWDIR, &created);
    root->last_path = path;
    root->last_dir = dir;
  }
  bool created = false;
  TREE_NODE* n = child_of(root, dir, fname, strlen(fname), type, &created);
  n->inserted = created;
  return n;
}

TREE_NODE* tree_find_child(TREE_ROOT* root, const TREE_NODE* dir, const char* name) {
  const size_t slot = find_slot(root, dir, name, strlen(name));
  return root->slots[slot];
}

// A leading slash starts at the root, otherwise at `cwd`; ".." at the root stays there. Null when
// a component is missing or the result is a file without children.
TREE_NODE* tree_cwd(const char* path, TREE_ROOT* root, TREE_NODE* cwd) {
  TREE_NODE* node = *path == '/' ? &root->top : cwd;
  const char* p = path;
  std::string part;
  while (*p) {
    while (*p == '/') p++;
    if (!*p) break;
    const char* end = strchr(p, '/');
    part.assign(p, end ? size_t(end - p) : strlen(p));
    p += part.size();
    if (part == ".") continue;
    if (part == "..") {
      if (node->parent) node = node->parent;
      continue;
    }
    node = tree_find_child(root, node, part.c_str());
    if (!node) return nullptr;
  }
  if (node->type == TN_FILE && !node->child) return nullptr;
  return node;
}

// The length includes a closing slash for directories: "/a/b/" has length 5 and needs 6 bytes. If
// the buffer is too small, it gets an empty string.
bool tree_getpath(const TREE_NODE* node, char* buf, size_t size) {
  if (size == 0) return false;
  // Length first, then the components written backwards.
  const bool trailing = node->parent && (node->type != TN_FILE || node->child);
  size_t len = trailing ? 1 : 0;
  for (const TREE_NODE* n = node; n->parent; n = n->parent) len += strlen(n->fname) + 1;
  if (len == 0) len = 1;  // the root: "/"
  if (len + 1 > size) {
    buf[0] = 0;
    return false;
  }
  buf[len] = 0;
  size_t at = len;
  if (trailing) buf[--at] = '/';
  for (const TREE_NODE* n = node; n->parent; n = n->parent) {
    const size_t l = strlen(n->fname);
    at -= l;
    memcpy(buf + at, n->fname, l);
    buf[--at] = '/';
  }
  if (at == 1) buf[0] = '/';  // the root alone
  return true;
}

std::string tree_path(const TREE_NODE* node) {
  // Room for the closing slash and the lone "/" of the root; the excess is cut off after the call.
  size_t len = 2;
  for (const TREE_NODE* n = node; n->parent; n = n->parent) len += strlen(n->fname) + 1;
  std::string out(len + 1, '\0');
  tree_getpath(node, out.data(), out.size());
  out.resize(strlen(out.c_str()));
  return out;
}

size_t tree_node_count(const TREE_ROOT* root) { return root->nodes + 1; }

// Index 0 is the root, then nodes in creation order, so a parent comes before its children. Index
// 65537 is the first node of the second chunk. The index must be below tree_node_count.
TREE_NODE* tree_node_at(const TREE_ROOT* root, size_t index) {
  if (index == 0) return const_cast<TREE_NODE*>(&root->top);
  index--;
  return &root->chunks[index / kNodesPerChunk][index % kNodesPerChunk];
}

void tree_set_link(TREE_ROOT* root, const TREE_NODE* node, int32_t LinkFI) {
  if (LinkFI == 0) {
    root->links.erase(node);
  } else {
    root->links[node] = LinkFI;
  }
}

void tree_index_links(TREE_ROOT* root) {
  root->link_targets.clear();
  if (root->links.empty()) return;
  // Only the wanted keys are entered, with null targets; several links to one file share a key.
  // The single pass below then fills each with the first matching node.
  for (const auto& [node, LinkFI] : root->links) root->link_targets.emplace(link_key(node->JobId, LinkFI), nullptr);
  const size_t count = tree_node_count(root);
  for (size_t i = 0; i < count; i++) {
    TREE_NODE* n = tree_node_at(root, i);
    auto it = root->link_targets.find(link_key(n->JobId, n->FileIndex));
    if (it != root->link_targets.end() && !it->second) it->second = n;
  }
}

// Null when the node is no link, or when its target was not found by the last tree_index_links.
TREE_NODE* tree_link_target(const TREE_ROOT* root, const TREE_NODE* node) {
  auto link = root->links.find(node);
  if (link == root->links.end()) return nullptr;
  auto it = root->link_targets.find(link_key(node->JobId, link->second));
  return it == root->link_targets.end() ? nullptr : it->second;
}

// An estimate: chunks count in full even when partly used, and map entries are approximated.
size_t tree_memory_bytes(const TREE_ROOT* root) {
  // Unordered maps: a node of key, value and next pointer, plus a bucket each.
  const size_t map_entry = 4 * sizeof(void*);
  return sizeof(TREE_ROOT) + root->chunks.size() * kNodesPerChunk * sizeof(TREE_NODE) + root->name_store_bytes +
         root->slots.capacity() * sizeof(TREE_NODE*) + (root->links.size() + root->link_targets.size()) * map_entry;
}

size_t tree_name_bytes(const TREE_ROOT* root) { return root->name_bytes; }
