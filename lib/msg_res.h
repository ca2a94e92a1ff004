// The Messages resource directives shared by both daemons.
#pragma once

#include "lib/message.h"
#include "lib/parse_conf.h"

// Pass 1: one destination line of a Messages resource (item->code is the
// destination kind, DEST_* of lib/message.h, item->target the MSGS record); pass 2 skips the line.
void store_msgs(LEX* lc, RES_ITEM* item, int index, int pass);

// Reads a comma list of message types ("!type" removes) and adds or removes
// them for destination `dest_code` of `msgs`. False after a reported error.
bool scan_types(LEX* lc, MSGS* msgs, int dest_code, const char* where, const char* cmd);

// Fills `items` (room for MSGS_ITEMS_COUNT + 1 rows) with the Messages
// directive table whose targets lie in `msgs`, the Messages record of the
// daemon's parse buffer.
constexpr int MSGS_ITEMS_COUNT = 16;
void init_msgs_items(RES_ITEM* items, MSGS* msgs);
