// Prints query results as a table or as one "name: value" line per field.
#pragma once

#include <string>
#include <vector>

#include "cats/cats.h"
#include "cats/cats_private.h"

// Collects a result's columns and rows, then prints them through the callback.
class ListPrinter {
 public:
  ListPrinter(DB_LIST_HANDLER* sendit, void* ctx, e_list_type type) : sendit_(sendit), ctx_(ctx), type_(type) {}

  HeaderFn header() {
    return [this](int n, const char* const* names) {
      names_.clear();
      for (int i = 0; i < n; i++) names_.push_back(column_display_name(names[i]));
    };
  }
  RowFn rows() {
    return [this](int n, char** row) {
      std::vector<std::string> r;
      for (int i = 0; i < n; i++) r.push_back(row[i] ? row[i] : "");
      rows_.push_back(std::move(r));
      return 0;
    };
  }
  // Sends everything collected.
  void print();

 private:
  void send(const std::string& s) { sendit_(ctx_, s.c_str()); }

  DB_LIST_HANDLER* sendit_;
  void* ctx_;
  e_list_type type_;
  std::vector<std::string> names_;
  std::vector<std::vector<std::string>> rows_;
};

// Runs a statement with parameters and prints its result.
bool list_query(B_DB* mdb, const char* sql, const std::vector<Param>& p, DB_LIST_HANDLER* sendit, void* ctx,
                e_list_type type);
