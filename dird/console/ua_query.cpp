// Canned queries from the query file with prompted answers, and typed SQL, listed through the catalog's listing call.
#include "dird/console/ua_query.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cats/cats.h"
#include "dird/console/ua.h"
#include "dird/console/ua_db.h"
#include "dird/console/ua_input.h"
#include "dird/dird.h"
#include "lib/bsys.h"
#include "lib/message.h"
#include "lib/scan.h"

namespace {

constexpr int kMaxPrompts = 9;
constexpr int kLineSize = 1000;

// A whole number (an optional minus sign and digits), or a plain name:
// letters, digits, "_" and "." only, not beginning with a digit or ".".
bool plain_value(const std::string& s) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i < s.size() && isdigit((unsigned char)s[i])) {
    for (; i < s.size(); i++) {
      if (!isdigit((unsigned char)s[i])) return false;
    }
    return true;
  }
  if (!isalpha((unsigned char)s[0]) && s[0] != '_') return false;
  for (char c : s) {
    if (!isalnum((unsigned char)c) && c != '_' && c != '.') return false;
  }
  return true;
}

// Runs one completed statement: "!" statements one field per line.
void run_statement(UAContext* ua, const std::string& sql) {
  if (sql[0] == '!') {
    db_list_sql_query(ua->jcr, ua->db, sql.c_str() + 1, prtit, ua, 0, VERT_LIST);
  } else if (!db_list_sql_query(ua->jcr, ua->db, sql.c_str(), prtit, ua, 1, HORZ_LIST)) {
    bsendmsg(ua, "%s\n", sql.c_str());
  }
}

struct Query {
  std::vector<std::string> prompts;
  std::vector<std::string> statements;
  bool too_many_prompts = false;
};

// Reads the query that follows the current ":" line of `fd` up to the next
// ":" line or the end of the file.
Query read_query(UAContext* ua, FILE* fd) {
  Query q;
  std::string stmt;
  char line[kLineSize];
  while (bfgets(line, sizeof(line), fd)) {
    strip_trailing_junk(line);
    if (line[0] == ':') break;
    if (line[0] == '#') continue;
    if (line[0] == '*') {
      if ((int)q.prompts.size() < kMaxPrompts) {
        q.prompts.push_back(std::string(line + 1) + " ");
        continue;
      }
      bsendmsg(ua, "Too many prompts in query, max is %d.\n", kMaxPrompts);
      q.too_many_prompts = true;
    }
    if (!stmt.empty()) stmt += " ";
    stmt += line;
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == ';') {
      q.statements.push_back(stmt);
      stmt.clear();
    }
  }
  if (!stmt.empty()) q.statements.push_back(stmt);
  return q;
}

}  // namespace

bool substitute_prompts(UAContext* ua, const std::string& statement, const std::vector<std::string>& prompts,
                        std::vector<std::string>* answers, std::vector<bool>* asked, std::string* out) {
  out->clear();
  if (prompts.empty()) {
    *out = statement;
    return true;
  }
  bool quoted = false;  // inside a '...' text of the statement as written
  for (size_t i = 0; i < statement.size(); i++) {
    char c = statement[i];
    if (c == '\'') quoted = !quoted;
    if (c != '%' || i + 1 >= statement.size()) {
      out->push_back(c);
      continue;
    }
    char next = statement[i + 1];
    if (next == '%') {
      out->push_back('%');
      i++;
      continue;
    }
    if (next < '1' || next > '9') {
      out->push_back(c);
      continue;
    }
    i++;
    int n = next - '0';
    if (n > (int)prompts.size()) {
      bsendmsg(ua, "Warning prompt %d missing.\n", n);
      continue;
    }
    if (!(*asked)[n - 1]) {
      (*asked)[n - 1] = true;
      (*answers)[n - 1] = get_cmd(ua, prompts[n - 1].c_str()) ? ua->cmd : "";
    }
    const std::string& answer = (*answers)[n - 1];
    if (quoted) {
      std::string esc(2 * answer.size() + 1, '\0');
      db_escape_string(ua->jcr, ua->db, esc.data(), answer.c_str(), (int)answer.size());
      out->append(esc.c_str());
    } else if (plain_value(answer)) {
      out->append(answer);
    } else {
      // Outside quotes an answer would become part of the SQL itself.
      bsendmsg(ua, "Invalid answer \"%s\": it must be a number or a plain name.\n", answer.c_str());
      return false;
    }
  }
  return true;
}

int querycmd(UAContext* ua, const char*) {
  if (!open_client_db(ua)) return 1;
  const char* path = this_director && this_director->query_file ? this_director->query_file : "";
  FILE* fd = fopen(path, "rb");
  if (!fd) {
    bsendmsg(ua, "Could not open %s: ERR=%s\n", path, strerror(errno));
    return 1;
  }
  char line[kLineSize];
  start_prompt(ua, "Available queries:\n");
  while (bfgets(line, sizeof(line), fd)) {
    strip_trailing_junk(line);
    if (line[0] == ':') add_prompt(ua, line + 1);
  }
  int chosen = do_prompt(ua, "", "Choose a query", nullptr, 0);
  if (chosen < 0) {
    fclose(fd);
    return 1;
  }
  // The titles are counted again from the start: the index, not the title
  // text, names the query, so that equal titles cannot be confused.
  // add_prompt drops repeated titles, so only distinct ones are counted.
  rewind(fd);
  std::vector<std::string> seen;
  bool found = false;
  while (!found && bfgets(line, sizeof(line), fd)) {
    strip_trailing_junk(line);
    if (line[0] != ':') continue;
    std::string title = line + 1;
    bool repeat = false;
    for (const std::string& s : seen) repeat = repeat || s == title;
    if (repeat) continue;
    if ((int)seen.size() == chosen) found = true;
    seen.push_back(title);
  }
  if (!found) {
    bsendmsg(ua, "Could not find query.\n");
    fclose(fd);
    return 1;
  }
  Query q = read_query(ua, fd);
  fclose(fd);
  if (q.too_many_prompts) {
    bsendmsg(ua, "Query not run.\n");
    return 1;
  }
  std::vector<std::string> answers(q.prompts.size());
  std::vector<bool> asked(q.prompts.size(), false);
  for (const std::string& stmt : q.statements) {
    std::string sql;
    if (!substitute_prompts(ua, stmt, q.prompts, &answers, &asked, &sql)) {
      bsendmsg(ua, "Query not run.\n");
      return 1;
    }
    if (!sql.empty()) run_statement(ua, sql);
  }
  return 1;
}

int sqlquerycmd(UAContext* ua, const char*) {
  if (!open_client_db(ua)) return 1;
  bsendmsg(ua, "Entering SQL query mode.\nTerminate each query with a semicolon.\nTerminate query mode with a blank line.\n");
  std::string stmt;
  for (;;) {
    if (!get_cmd(ua, stmt.empty() ? "Enter SQL query: " : "Add to SQL query: ") || ua->cmd[0] == 0) break;
    if (!stmt.empty()) stmt += " ";
    stmt += ua->cmd;
    if (stmt.back() == ';') {
      if (!db_list_sql_query(ua->jcr, ua->db, stmt.c_str(), prtit, ua, 1, HORZ_LIST)) {
        bsendmsg(ua, "%s\n", stmt.c_str());
      }
      stmt.clear();
    }
  }
  bsendmsg(ua, "End query mode.\n");
  return 1;
}
