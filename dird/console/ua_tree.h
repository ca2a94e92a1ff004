// Restore file selection: catalog rows loaded into the restore tree, the marking rules and the selection mode's commands.
#pragma once

#include <cstdint>

#include "lib/restore_tree.h"

struct UAContext;

// One file selection of the restore command.
struct TREE_CTX {
  TREE_ROOT* root;          // the tree (owned by the restore command)
  TREE_NODE* node;          // current directory
  int32_t inserted;         // catalog rows handled
  bool all;                 // mark everything while loading
  UAContext* ua;            // the restore command's console context
  int32_t file_estimate;    // expected entries
  int32_t count;            // new nodes created
  int32_t last_count;       // count at the last progress mark
  int32_t delta_count;      // entries per progress mark; 0 for none
};

// Row handler of the file rows of a job: path, file name, FileIndex, JobId,
// encoded attributes. Within one job the last copy of an entry wins (for a
// hard link the first); a row of another job replaces the node's version.
// Records the chosen version's size and hard-link target. Returns 0.
int insert_tree_handler(void* ctx, int num_fields, char** row);

// Marks (extract true) or unmarks a node and everything below it; marking
// gives its parents extract_dir and follows a hard link to the file it
// links to. Returns the number of entries changed (TN_NEWDIR not counted).
int set_extract(UAContext* ua, TREE_NODE* node, TREE_CTX* tree, bool extract);

// The selection mode: reads commands from the restore command's console
// until "done" (true) or "quit" (false). A console that drops or cancels the
// prompt also gives false: nothing is restored from a partial selection.
// Requires a loaded tree; indexes its hard links first.
bool user_select_files_from_tree(TREE_CTX* tree);
