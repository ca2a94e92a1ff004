// Test helper: the rows of an SQL text run on a catalog handle, as strings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cats/cats.h"

// Runs `sql` on `db` and returns its rows, each field "NULL" for a null. A
// failing query is a test failure (with the engine's error) and gives the
// rows read so far.
inline std::vector<std::vector<std::string>> sql_rows(B_DB* db, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  bool ok = db_sql_query(
      db, sql.c_str(),
      [](void* ctx, int n, char** row) {
        std::vector<std::string> r;
        for (int i = 0; i < n; i++) r.push_back(row[i] ? row[i] : "NULL");
        static_cast<std::vector<std::vector<std::string>>*>(ctx)->push_back(r);
        return 0;
      },
      &out);
  EXPECT_TRUE(ok) << sql << ": " << db_strerror(db);
  return out;
}
