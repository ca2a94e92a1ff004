// The Messages resource directives shared by both daemons.
#include "lib/msg_res.h"

#include <cstring>
#include <strings.h>

#include "lib/lex.h"
#include "lib/mem_pool.h"
#include "lib/smartall.h"
#include "lib/store_routines.h"

namespace {

// Message-type keywords in lookup order.
const KEYWORD_VALUE msg_types[] = {
    {"debug", MSG_DEBUG},     {"abort", MSG_ABORT},       {"fatal", MSG_FATAL},
    {"error", MSG_ERROR},     {"warning", MSG_WARNING},   {"info", MSG_INFO},
    {"saved", MSG_SAVED},     {"notsaved", MSG_NOTSAVED}, {"skipped", MSG_SKIPPED},
    {"mount", MSG_MOUNT},     {"terminate", MSG_TERM},    {"restored", MSG_RESTORED},
    {"security", MSG_SECURITY}, {"alert", MSG_ALERT},     {"volmgmt", MSG_VOLMGMT},
    {"all", MSG_ALL},         {nullptr, 0},
};

}  // namespace

// Entries take effect one by one from left to right: "all, !skipped" adds types 1 to 16 and then
// takes 9 away, whereas "!skipped, all" ends with skipped included. An unknown word stops the
// scan, but the entries before it have already been applied.
bool scan_types(LEX* lc, MSGS* msgs, int dest_code, const char* where, const char* cmd) {
  for (;;) {
    if (!conf_get_token(lc, T_NAME_WORD)) return false;
    const char* word = lc->str;
    bool remove = word[0] == '!';
    if (remove) word++;
    int32_t type;
    if (!find_keyword_value(msg_types, word, &type)) {
      scan_err1(lc, "message type: %s not found", word);
      return false;
    }
    // MSG_ALL (17) lies above MSG_MAX and add_msg_dest would ignore it, so it is spelled out as
    // types 1 to 16.
    if (type == MSG_ALL) {
      for (int t = 1; t < MSG_ALL; t++) {
        if (remove) {
          rem_msg_dest(msgs, dest_code, t, where);
        } else {
          add_msg_dest(msgs, dest_code, t, where, cmd);
        }
      }
    } else if (remove) {
      rem_msg_dest(msgs, dest_code, type, where);
    } else {
      add_msg_dest(msgs, dest_code, type, where, cmd);
    }
    if (!conf_list_continues(lc)) break;
    lex_get_token(lc, T_ANY);  // the comma
  }
  return true;
}

void store_msgs(LEX* lc, RES_ITEM* item, int index, int pass) {
  // Pass 2 starts from a parse buffer that init_resource has cleared, items_present included, so
  // the bit is set again although the line itself is skipped.
  if (pass != 1) {
    set_item_present(index);
    scan_to_eol(lc);
    return;
  }
  MSGS* msgs = (MSGS*)item->target;
  int token;
  switch (item->code) {
    case DEST_SYSLOG:
    case DEST_STDOUT:
    case DEST_STDERR:
    case DEST_CONSOLE:
    case DEST_CATALOG:
      if (!scan_types(lc, msgs, item->code, nullptr, nullptr)) return;
      break;
    case DEST_MAIL:
    case DEST_DIRECTOR:
    case DEST_OPERATOR:
    case DEST_MAIL_ON_ERROR:
    case DEST_MAIL_ON_SUCCESS: {
      // The command is taken as it stands at this line, so mailcommand or operatorcommand has to
      // come before the destination lines that rely on it; one set later does not reach them.
      const char* cmd =
          item->code == DEST_OPERATOR ? msgs->operator_command : msgs->mail_command;
      POOL_MEM where(PM_MESSAGE);
      // parse_pass has already read the first equals sign; this loop gathers the names up to the
      // second. The value "ann, bob = all" gives the where text "ann bob" and leaves "all" to
      // scan_types.
      for (;;) {
        if (!conf_get_token(lc, T_NAME_WORD)) return;
        if (where.c_str()[0]) pm_strcat(where, " ");
        pm_strcat(where, lc->str);
        if (!conf_get_token(lc, T_NEXT_SIGNIFICANT, &token)) return;
        if (token != T_LIST_COMMA) break;
      }
      if (token != T_EQUAL_SIGN) {
        scan_err1(lc, "expected an =, got: %s", lc->str);
        return;
      }
      if (!scan_types(lc, msgs, item->code, where.c_str(), cmd)) return;
      break;
    }
    case DEST_FILE:
    case DEST_APPEND: {
      if (!conf_get_token(lc, T_NAME_WORD)) return;
      POOL_MEM where(PM_MESSAGE);
      pm_strcpy(where, lc->str);
      if (!conf_get_token(lc, T_NEXT_SIGNIFICANT, &token)) return;
      if (token != T_EQUAL_SIGN) {
        scan_err1(lc, "expected an =, got: %s", lc->str);
        return;
      }
      if (!scan_types(lc, msgs, item->code, where.c_str(), nullptr)) return;
      break;
    }
    default:
      scan_err1(lc, "Unknown item code: %d\n", item->code);
      return;
  }
  // Reached only after the whole type list was read. The error paths return earlier and rely on
  // parse_pass seeing the raised error count.
  set_item_present(index);
  scan_to_eol(lc);
}

// The rows point into msgs, which therefore has to outlive the table. A row's position is also its
// bit number in items_present, and the null row ends the keyword search. One more directive does
// not compile until MSGS_ITEMS_COUNT is raised.
void init_msgs_items(RES_ITEM* items, MSGS* msgs) {
  const RES_ITEM rows[MSGS_ITEMS_COUNT + 1] = {
      {"name", store_name, &msgs->hdr.name, 0, 0, 0},
      {"description", store_str, &msgs->hdr.description, 0, 0, 0},
      {"mailcommand", store_str, &msgs->mail_command, 0, 0, 0},
      {"operatorcommand", store_str, &msgs->operator_command, 0, 0, 0},
      {"syslog", store_msgs, msgs, DEST_SYSLOG, 0, 0},
      {"mail", store_msgs, msgs, DEST_MAIL, 0, 0},
      {"mailonerror", store_msgs, msgs, DEST_MAIL_ON_ERROR, 0, 0},
      {"mailonsuccess", store_msgs, msgs, DEST_MAIL_ON_SUCCESS, 0, 0},
      {"file", store_msgs, msgs, DEST_FILE, 0, 0},
      {"append", store_msgs, msgs, DEST_APPEND, 0, 0},
      {"stdout", store_msgs, msgs, DEST_STDOUT, 0, 0},
      {"stderr", store_msgs, msgs, DEST_STDERR, 0, 0},
      {"director", store_msgs, msgs, DEST_DIRECTOR, 0, 0},
      {"console", store_msgs, msgs, DEST_CONSOLE, 0, 0},
      {"operator", store_msgs, msgs, DEST_OPERATOR, 0, 0},
      {"catalog", store_msgs, msgs, DEST_CATALOG, 0, 0},
      {nullptr, nullptr, nullptr, 0, 0, 0},
  };
  memcpy(items, rows, sizeof(rows));
}
