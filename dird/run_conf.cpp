// Schedule "run" lines: overrides and the calendar bitmaps of one RUN.
#include "dird/run_conf.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dird/dird_conf.h"
#include "lib/jcr.h"
#include "lib/lex.h"
#include "lib/smartall.h"

namespace {

// Turns one "run" line into a RUN whose bitmaps say in which hours, days, months and weeks it is
// due. store_run has parse_run_line fill a RUN on the stack and, in pass 2, copies it to the head
// of the Schedule's chain. The line is read in two stages: overrides and level words first, then
// calendar items up to the end of the line. The maps start full, and the first item of a kind
// empties its map through claim, so a kind not mentioned restricts nothing. Errors are reported
// through the lexer and passed up as false, which drops the whole line.
enum WordKind { K_ON, K_AT, K_WDAY, K_MONTH, K_WPOS, K_DAILY, K_WEEKLY, K_MONTHLY, K_HOURLY };

// `value` is the bit number in the map of the word's kind; it has no use for kinds without a
// single bit, such as K_ON or K_DAILY.
struct ScheduleWord {
  const char* name;
  WordKind kind;
  int value;
};

// Values count from 0 with Sunday and January first, as tm_wday and tm_mon do, because the
// scheduler tests the maps with those fields directly. find_word stops at the null name, so that
// entry must stay last.
const ScheduleWord schedule_words[] = {
    {"on", K_ON, 0},          {"at", K_AT, 0},
    {"sun", K_WDAY, 0},       {"mon", K_WDAY, 1},       {"tue", K_WDAY, 2},
    {"wed", K_WDAY, 3},       {"thu", K_WDAY, 4},       {"fri", K_WDAY, 5},
    {"sat", K_WDAY, 6},       {"sunday", K_WDAY, 0},    {"monday", K_WDAY, 1},
    {"tuesday", K_WDAY, 2},   {"wednesday", K_WDAY, 3}, {"thursday", K_WDAY, 4},
    {"friday", K_WDAY, 5},    {"saturday", K_WDAY, 6},
    {"jan", K_MONTH, 0},      {"feb", K_MONTH, 1},      {"mar", K_MONTH, 2},
    {"apr", K_MONTH, 3},      {"may", K_MONTH, 4},      {"jun", K_MONTH, 5},
    {"jul", K_MONTH, 6},      {"aug", K_MONTH, 7},      {"sep", K_MONTH, 8},
    {"oct", K_MONTH, 9},      {"nov", K_MONTH, 10},     {"dec", K_MONTH, 11},
    {"january", K_MONTH, 0},  {"february", K_MONTH, 1}, {"march", K_MONTH, 2},
    {"april", K_MONTH, 3},    {"june", K_MONTH, 5},     {"july", K_MONTH, 6},
    {"august", K_MONTH, 7},   {"september", K_MONTH, 8}, {"october", K_MONTH, 9},
    {"november", K_MONTH, 10}, {"december", K_MONTH, 11},
    {"daily", K_DAILY, 0},    {"weekly", K_WEEKLY, 0},  {"monthly", K_MONTHLY, 0},
    {"hourly", K_HOURLY, 0},
    {"1st", K_WPOS, 0},       {"2nd", K_WPOS, 1},       {"3rd", K_WPOS, 2},
    {"4th", K_WPOS, 3},       {"5th", K_WPOS, 4},       {"first", K_WPOS, 0},
    {"second", K_WPOS, 1},    {"third", K_WPOS, 2},     {"fourth", K_WPOS, 3},
    {"fifth", K_WPOS, 4},
    {nullptr, K_ON, 0},
};

enum Override {
  O_POOL, O_FULLPOOL, O_INCPOOL, O_DIFFPOOL, O_LEVEL, O_STORAGE, O_MSGS, O_PRIORITY,
  O_SPOOLDATA, O_WRITEPART,
};

// The loop in parse_run_line ends at the null name, so new overrides go before it. A name that
// read_override has no case for is treated as a Pool name.
const struct {
  const char* name;
  Override what;
} overrides[] = {
    {"pool", O_POOL},           {"fullpool", O_FULLPOOL},     {"incrementalpool", O_INCPOOL},
    {"differentialpool", O_DIFFPOOL}, {"level", O_LEVEL},     {"storage", O_STORAGE},
    {"messages", O_MSGS},       {"priority", O_PRIORITY},     {"spooldata", O_SPOOLDATA},
    {"writepartafterjob", O_WRITEPART}, {nullptr, O_POOL},
};

// The calendar maps with their sizes and "given" marks.
struct Calendar {
  RUN* run;
  // A mark means that the map no longer has to be emptied, so further items add to it. have_at has
  // no map: it records that "at" was seen and stays set for the rest of the line.
  bool have_hour, have_at, have_mday, have_wday, have_month, have_wom, have_woy;
};

void set_range(uint8_t* map, int first, int last) {
  for (int i = first; i <= last; i++) set_run_bit(i, map);
}

// Bits beyond nbits in the last byte stay clear: 31 days in 4 bytes leave bit 31 at 0.
void set_all(uint8_t* map, size_t bytes, int nbits) {
  memset(map, 0, bytes);
  set_range(map, 0, nbits - 1);
}

// Clears the map the first time an item of its kind is written on the line.
void claim(bool* given, uint8_t* map, size_t bytes) {
  if (!*given) {
    memset(map, 0, bytes);
    *given = true;
  }
}

// Sets first..second, wrapping through the end of the map when first comes
// after second; a range whose ends are equal sets just that bit.
void set_bits_range(uint8_t* map, int nbits, int first, int second) {
  if (first <= second) {
    set_range(map, first, second);
  } else {
    // With 12 months, nov-feb comes in as 10 and 1: this sets 10 and 11, the next call 0 and 1.
    set_range(map, first, nbits - 1);
    set_range(map, 0, second);
  }
}

// Compares whole words without regard to case; null when the word is not in the table.
const ScheduleWord* find_word(const char* s) {
  for (const ScheduleWord* w = schedule_words; w->name; w++) {
    if (strcasecmp(w->name, s) == 0) return w;
  }
  return nullptr;
}

bool all_digits(const char* s) {
  // An empty string is not a number, which is what rejects "10:" as a time and "-5" as a day
  // range.
  if (!*s) return false;
  for (; *s; s++) {
    if (!isdigit((unsigned char)*s)) return false;
  }
  return true;
}

// "w" or "W" and two digits: a week of the year.
bool is_week_word(const char* s) {
  return strlen(s) == 3 && (s[0] == 'w' || s[0] == 'W') && all_digits(s + 1);
}

// Numerals count as words, so a line that starts with a day number enters the override loop,
// matches nothing there and is left for the calendar loop.
bool is_word_token(int token) {
  return token == T_BARE_STRING || token == T_IDENT || token == T_QUOTED_TEXT ||
         token == T_NUMERAL;
}

// Reads "= value" for one override and stores it in `run`.
bool read_override(LEX* lc, Override what, RUN* run, int pass) {
  int token;
  if (!conf_get_token(lc, T_NEXT_SIGNIFICANT, &token)) return false;
  if (token != T_EQUAL_SIGN) {
    scan_err1(lc, "Expected an equals, got: %s", lc->str);
    return false;
  }
  switch (what) {
    case O_LEVEL: {
      if (!conf_get_token(lc, T_NAME_WORD)) return false;
      // The level name also decides the job type, so the two are always set together. Unlike a
      // level word standing alone, the name here may belong to a LEVEL_NONE entry.
      for (const LEVEL_ENTRY* l = joblevels; l->level_name; l++) {
        if (strcasecmp(l->level_name, lc->str) == 0) {
          run->level = l->level;
          run->JobType = l->job_type;
          return true;
        }
      }
      scan_err1(lc, "Job level field: %s not found in run record", lc->str);
      return false;
    }
    case O_PRIORITY:
      if (!conf_get_token(lc, T_POSITIVE_INT32)) return false;
      // The scheduler reads 0 as "no override" and then uses the Job's own priority.
      run->Priority = (int32_t)lc->pint32_val;
      return true;
    case O_SPOOLDATA:
    case O_WRITEPART: {
      if (!conf_get_token(lc, T_NAME_WORD)) return false;
      bool value;
      if (strcasecmp(lc->str, "yes") == 0 || strcasecmp(lc->str, "true") == 0) {
        value = true;
      } else if (strcasecmp(lc->str, "no") == 0 || strcasecmp(lc->str, "false") == 0) {
        value = false;
      } else {
        scan_err1(lc, "Expect a YES or NO, got: %s", lc->str);
        return false;
      }
      if (what == O_SPOOLDATA) {
        run->spool_data = value;
        // The value alone cannot tell "no" from "not given", so the scheduler applies it only when
        // this mark is set.
        run->spool_data_set = true;
      } else {
        run->write_part_after_job = value;
        run->write_part_after_job_set = true;
      }
      return true;
    }
    default:
      break;
  }
  // A resource name: only pass 2 knows every resource of the file.
  if (!conf_get_token(lc, T_NAME_WORD)) return false;
  // The name has been read from the line by now, so parsing goes on behind it in either pass; the
  // pointer stays null in a RUN that store_run does not keep.
  if (pass != 2) return true;
  if (what == O_STORAGE) {
    run->storage = (STORE*)GetResWithName(DIR_RES_STORAGE, lc->str);
    if (!run->storage) {
      scan_err1(lc, "Could not find specified Storage Resource: %s", lc->str);
      return false;
    }
  } else if (what == O_MSGS) {
    run->msgs = (MSGS*)GetResWithName(DIR_RES_MESSAGES, lc->str);
    if (!run->msgs) {
      scan_err1(lc, "Could not find specified Messages Resource: %s", lc->str);
      return false;
    }
  } else {
    // The four pool overrides share this lookup, and `what` picks the one field that receives the
    // result.
    POOL* pool = (POOL*)GetResWithName(DIR_RES_POOL, lc->str);
    if (!pool) {
      scan_err1(lc, "Could not find specified Pool Resource: %s", lc->str);
      return false;
    }
    if (what == O_POOL) run->pool = pool;
    if (what == O_FULLPOOL) run->full_pool = pool;
    if (what == O_INCPOOL) run->inc_pool = pool;
    if (what == O_DIFFPOOL) run->diff_pool = pool;
  }
  return true;
}

bool parse_time(LEX* lc, Calendar* cal, const char* word) {
  RUN* run = cal->run;
  if (!cal->have_at) {
    scan_err0(lc, "Time must be preceded by keyword AT.");
    return false;
  }
  // The first time on the line empties the full hour map. After "hourly" the mark is already set,
  // so in "hourly at 0:15" all 24 hours remain and only the minute changes.
  claim(&cal->have_hour, run->hour, sizeof(run->hour));
  // The caller has found a ':' in the word, so this is not null; the length check below keeps the
  // copy inside hour_text.
  const char* colon = strchr(word, ':');
  char hour_text[16];
  size_t hlen = (size_t)(colon - word);
  if (hlen == 0 || hlen >= sizeof(hour_text)) {
    scan_err0(lc, "Bad time specification.");
    return false;
  }
  memcpy(hour_text, word, hlen);
  hour_text[hlen] = 0;
  char min_text[16];
  bstrncpy(min_text, colon + 1, sizeof(min_text));
  bool am = false, pm = false;  // neither: a 24-hour time
  size_t mlen = strlen(min_text);
  // Cuts an am or pm ending off the minutes: "05pm" has length 4, its 'p' at index 2 sets pm, and
  // "05" remains.
  if (mlen > 2 && (min_text[mlen - 1] == 'm' || min_text[mlen - 1] == 'M')) {
    char ap = (char)tolower((unsigned char)min_text[mlen - 2]);
    if (ap != 'a' && ap != 'p') {
      scan_err0(lc, "Bad time specification.");
      return false;
    }
    pm = ap == 'p';
    am = !pm;
    min_text[mlen - 2] = 0;
  }
  if (!all_digits(hour_text) || !all_digits(min_text) || strlen(min_text) > 2) {
    scan_err0(lc, "Bad time specification.");
    return false;
  }
  int hour = atoi(hour_text);
  int minute = atoi(min_text);
  // 1:05pm becomes 13:05, 12:30pm stays 12:30 and 12:30am becomes 0:30. 13:00pm gives 25 and fails
  // the range check below.
  if (pm && hour != 12) {
    hour += 12;
  } else if (am && hour == 12) {
    hour = 0;
  }
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
    scan_err0(lc, "Bad time specification.");
    return false;
  }
  set_run_bit(hour, run->hour);
  // A RUN has one minute for all its hours: "at 1:00 at 2:30" sets hours 1 and 2, and both are
  // then due at minute 30.
  run->minute = minute;
  return true;
}

bool parse_range(LEX* lc, Calendar* cal, const char* word) {
  RUN* run = cal->run;
  char first[100], second[100];
  // Not null, since the caller has found a '-' in the word. Only the first dash splits it; a
  // further one ends up in `second`.
  const char* dash = strchr(word, '-');
  size_t flen = (size_t)(dash - word);
  if (flen >= sizeof(first)) flen = sizeof(first) - 1;
  memcpy(first, word, flen);
  first[flen] = 0;
  bstrncpy(second, dash + 1, sizeof(second));

  if (all_digits(first) && all_digits(second)) {
    // Days are written from 1 but stored from bit 0. 25-5 gives 24 and 4, which wraps to bits
    // 24-30 and 0-4, the end and the start of the month.
    int d1 = atoi(first) - 1, d2 = atoi(second) - 1;
    if (d1 < 0 || d1 > 30 || d2 < 0 || d2 > 30 || strlen(first) > 2 || strlen(second) > 2) {
      scan_err0(lc, "Bad day range specification.");
      return false;
    }
    claim(&cal->have_mday, run->mday, sizeof(run->mday));
    set_bits_range(run->mday, 31, d1, d2);
    return true;
  }
  if (is_week_word(first) && is_week_word(second)) {
    // Weeks are stored as written, with no shift, because week 0 exists; two digits cannot be
    // negative, so only the upper end needs a check. w50-w02 sets 50-53 and 0-2.
    int w1 = atoi(first + 1), w2 = atoi(second + 1);
    if (w1 > 53 || w2 > 53) {
      scan_err0(lc, "Week number out of range (0-53)");
      return false;
    }
    claim(&cal->have_woy, run->woy, sizeof(run->woy));
    set_bits_range(run->woy, 54, w1, w2);
    return true;
  }
  const ScheduleWord* w1 = find_word(first);
  if (!w1 || (w1->kind != K_MONTH && w1->kind != K_WDAY && w1->kind != K_WPOS)) {
    scan_err0(lc, "Invalid month, week or position day range");
    return false;
  }
  const ScheduleWord* w2 = find_word(second);
  // Both ends must be of one kind and differ in value, so mon-oct fails, and so does mon-monday,
  // where both are 1. Day and week number ranges do accept equal ends.
  if (!w2 || w2->kind != w1->kind || w2->value == w1->value) {
    scan_err0(lc, "Invalid month, weekday or position range");
    return false;
  }
  switch (w1->kind) {
    case K_MONTH:
      claim(&cal->have_month, run->month, sizeof(run->month));
      set_bits_range(run->month, 12, w1->value, w2->value);
      break;
    case K_WDAY:
      claim(&cal->have_wday, run->wday, sizeof(run->wday));
      set_bits_range(run->wday, 7, w1->value, w2->value);
      break;
    // Only K_WPOS can get here, as the check on w1 let just three kinds through.
    default:
      claim(&cal->have_wom, run->wom, sizeof(run->wom));
      set_bits_range(run->wom, 5, w1->value, w2->value);
      break;
  }
  return true;
}

bool parse_word(LEX* lc, Calendar* cal, const char* word) {
  RUN* run = cal->run;
  const ScheduleWord* w = find_word(word);
  // Overrides written after the first calendar item also end here, since their names are not in
  // schedule_words.
  if (!w) {
    scan_err1(lc, "Job type field: %s in run record not found", word);
    return false;
  }
  switch (w->kind) {
    case K_ON:
      break;
    case K_AT:
      cal->have_at = true;
      break;
    case K_WDAY:
      claim(&cal->have_wday, run->wday, sizeof(run->wday));
      set_run_bit(w->value, run->wday);
      break;
    case K_MONTH:
      claim(&cal->have_month, run->month, sizeof(run->month));
      set_run_bit(w->value, run->month);
      break;
    case K_WPOS:
      claim(&cal->have_wom, run->wom, sizeof(run->wom));
      set_run_bit(w->value, run->wom);
      break;
    case K_DAILY:
      // The period words set marks without emptying maps, so those maps stay full and a later item
      // of the same kind no longer narrows them. Kinds left unmarked still can be narrowed:
      // "weekly mon" keeps only Monday in wday.
      cal->have_mday = true;
      set_range(run->wday, 0, 6);
      break;
    case K_WEEKLY:
      cal->have_mday = cal->have_wom = cal->have_woy = true;
      set_range(run->mday, 0, 30);
      set_range(run->wom, 0, 4);
      set_range(run->woy, 0, 53);
      break;
    case K_MONTHLY:
      cal->have_month = true;
      set_range(run->month, 0, 11);
      break;
    case K_HOURLY:
      cal->have_hour = true;
      set_range(run->hour, 0, 23);
      break;
  }
  return true;
}

// Parses the line into `run`; false after a reported error.
bool parse_run_line(LEX* lc, RUN* run, int pass) {
  int token;
  if (!conf_get_token(lc, T_ANY, &token)) return false;
  // Overrides and level words, in any order, before the time specification.
  while (is_word_token(token)) {
    bool matched = false;
    for (int i = 0; overrides[i].name; i++) {
      if (strcasecmp(overrides[i].name, lc->str) == 0) {
        if (!read_override(lc, overrides[i].what, run, pass)) return false;
        matched = true;
        break;
      }
    }
    if (!matched) {
      const LEVEL_ENTRY* level = nullptr;
      for (const LEVEL_ENTRY* l = joblevels; l->level_name; l++) {
        // LEVEL_NONE entries are passed over so that their names do not count as level words when
        // standing alone.
        if (l->level != LEVEL_NONE && strcasecmp(l->level_name, lc->str) == 0) {
          level = l;
          break;
        }
      }
      // The word is neither override nor level. The token stays current, and the calendar loop
      // starts with it instead of reading a new one.
      if (!level) break;
      run->level = level->level;
      run->JobType = level->job_type;
    }
    if (!conf_get_token(lc, T_ANY, &token)) return false;
  }

  Calendar cal = {run, false, false, false, false, false, false, false};
  // Full maps are the default for whatever the line leaves out. "sun at 2:05" ends with only bit 0
  // in wday, bit 2 in hour and minute 5, all other maps full; "sun" alone matches every hour of
  // Sunday.
  set_all(run->hour, sizeof(run->hour), 24);
  set_all(run->mday, sizeof(run->mday), 31);
  set_all(run->month, sizeof(run->month), 12);
  set_all(run->wday, sizeof(run->wday), 7);
  set_all(run->wom, sizeof(run->wom), 5);
  set_all(run->woy, sizeof(run->woy), 54);

  for (; token != T_END_OF_LINE && token != T_END_OF_FILE;) {
    if (token == T_LIST_COMMA) {
      // separates items
    } else if (token == T_NUMERAL || (is_word_token(token) && all_digits(lc->str))) {
      // "31" gives bit 30, while "0" gives -1 and is refused. Words of more than two digits are
      // refused too, even "001".
      int day = atoi(lc->str) - 1;
      if (strlen(lc->str) > 2 || day < 0 || day > 30) {
        scan_err0(lc, "Day number out of range (1-31)");
        return false;
      }
      claim(&cal.have_mday, run->mday, sizeof(run->mday));
      set_run_bit(day, run->mday);
    } else if (is_word_token(token)) {
      const char* word = lc->str;
      bool ok;
      // The order matters: parse_range and parse_time rely on their separator being present, and
      // parse_word reports whatever no earlier test has claimed.
      if (strchr(word, '-')) {
        ok = parse_range(lc, &cal, word);
      } else if (strchr(word, ':')) {
        ok = parse_time(lc, &cal, word);
      } else if (is_week_word(word)) {
        int week = atoi(word + 1);
        if (week > 53) {
          scan_err0(lc, "Week number out of range (0-53)");
          return false;
        }
        claim(&cal.have_woy, run->woy, sizeof(run->woy));
        set_run_bit(week, run->woy);
        ok = true;
      } else {
        ok = parse_word(lc, &cal, word);
      }
      if (!ok) return false;
    } else {
      scan_err2(lc, "Unexpected token: %d:%s", token, lc->str);
      return false;
    }
    if (!conf_get_token(lc, T_ANY, &token)) return false;
  }
  return true;
}

}  // namespace

void store_run(LEX* lc, RES_ITEM* item, int index, int pass) {
  // The option is changed for this line only. It is put back before `ok` is looked at, so a failed
  // line restores it as well.
  int options = lc->options;
  lex_set_option(lc, LOPT_NO_IDENT);
  RUN run;
  // Zero means "not given" for the level, priority, pointers and marks, and it makes minute 0 the
  // default.
  memset(&run, 0, sizeof(run));
  bool ok = parse_run_line(lc, &run, pass);
  lc->options = options;
  if (!ok) return;
  // Other passes parse the line in full, so syntax errors show up there, but keep nothing.
  if (pass == 2) {
    RUN* entry = (RUN*)bmalloc(sizeof(RUN));
    *entry = run;
    // item->target holds the chain's head pointer. Each new entry goes in front, so the chain runs
    // from the last line to the first, and free_run_chain releases it.
    RUN** head = (RUN**)item->target;
    entry->next = *head;
    *head = entry;
  }
  set_item_present(index);
}

void free_run_chain(RUN* run) {
  while (run) {
    // Read before bfree, since the entry is gone afterwards. A null chain does nothing.
    RUN* next = run->next;
    bfree(run);
    run = next;
  }
}
