// Free SQL on a handle: db_sql_query, the int64 row handler, listings of a query.
#include <cstring>
#include <string>

#include "cats/cats_private.h"
#include "cats/list_format.h"

namespace {

// Runs SQL text on a catalog handle and delivers the rows either to a raw callback or as a
// formatted listing. The listing functions give a ListPrinter's header and row functions to the
// query and print only after it has succeeded, because the column widths depend on the rows held.
// The two db_ functions that take a query hold the handle's lock for the whole call, printing
// included; list_query takes none itself.
bool is_number(const std::string& s) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  // A lone "-" is text. "-5" passes; "1.5" and "+5" do not.
  if (i == s.size()) return false;
  for (; i < s.size(); i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

void ListPrinter::print() {
  const size_t n = names_.size();
  if (type_ == VERT_LIST) {
    size_t w = 0;
    for (const auto& name : names_) w = std::max(w, name.size());
    for (const auto& row : rows_) {
      for (size_t i = 0; i < n && i < row.size(); i++) {
        // Right-aligns the names: with "JobId" the longest, "Name" gets one leading blank.
        std::string line(w - names_[i].size(), ' ');
        send(line + names_[i] + ": " + row[i] + "\n");
      }
      send("\n");
    }
    return;
  }
  std::vector<size_t> width(n);
  std::vector<bool> numeric(n, true);
  for (size_t i = 0; i < n; i++) width[i] = names_[i].size();
  for (const auto& row : rows_) {
    for (size_t i = 0; i < n && i < row.size(); i++) {
      width[i] = std::max(width[i], row[i].size());
      // Empty cells have no say, so a column of numbers with gaps is still right-aligned.
      if (!row[i].empty() && !is_number(row[i])) numeric[i] = false;
    }
  }
  std::string rule = "+";
  for (size_t i = 0; i < n; i++) rule += std::string(width[i] + 2, '-') + "+";
  rule += "\n";
  auto line = [&](const std::vector<std::string>& cells, bool head) {
    std::string s = "|";
    for (size_t i = 0; i < n; i++) {
      // A row shorter than the header is filled up with empty cells.
      const std::string& c = i < cells.size() ? cells[i] : std::string();
      std::string pad(width[i] - c.size(), ' ');
      s += " " + (!head && numeric[i] ? pad + c : c + pad) + " |";
    }
    return s + "\n";
  };
  send(rule);
  send(line(names_, true));
  send(rule);
  for (const auto& row : rows_) send(line(row, false));
  send(rule);
}

bool list_query(B_DB* mdb, const char* sql, const std::vector<Param>& p, DB_LIST_HANDLER* sendit, void* ctx,
                e_list_type type) {
  ListPrinter lp(sendit, ctx, type);
  HeaderFn h = lp.header();
  RowFn r = lp.rows();
  if (!run(mdb, sql, p, &r, nullptr, &h)) return false;
  lp.print();
  return true;
}

bool db_sql_query(B_DB* mdb, const char* query, DB_RESULT_HANDLER* handler, void* ctx) {
  DbLock l(mdb);
  if (!query) return set_error(mdb, "No SQL text given");
  // The handler's result goes back to the engine; on SQLite a nonzero one ends the delivery of
  // rows, not the statement.
  RowFn fn = [handler, ctx](int n, char** row) { return handler(ctx, n, row); };
  return run_text(mdb, query, nullptr, handler ? &fn : nullptr);
}

int db_int64_handler(void* ctx, int num_fields, char** row) {
  auto* c = static_cast<db_int64_ctx*>(ctx);
  // A null column leaves value as it was; with several rows the last non-null one wins.
  if (num_fields > 0 && row[0]) c->value = strtoll(row[0], nullptr, 10);
  c->count++;
  return 0;
}

bool db_list_sql_query(JCR* jcr, B_DB* mdb, const char* query, DB_LIST_HANDLER* sendit, void* ctx, int verbose,
                       e_list_type type) {
  DbLock l(mdb);
  if (!query) return set_error(mdb, "No SQL text given");
  ListPrinter lp(sendit, ctx, type);
  HeaderFn h = lp.header();
  RowFn r = lp.rows();
  if (!run_text(mdb, query, &h, &r)) {
    if (verbose) sendit(ctx, (std::string("Query failed: ") + mdb->errmsg + "\n").c_str());
    return false;
  }
  lp.print();
  return true;
}
