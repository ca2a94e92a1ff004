// Helpers for the configuration tests: temporary files and a recording
// scan-error handler.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/lex.h"
#include "lib/parse_conf.h"

namespace conf_test {

struct ScanError {
  std::string message;
  std::string file;
  int line;
  int col;
};

inline std::vector<ScanError>& errors() {
  static std::vector<ScanError> list;
  return list;
}

inline void record_error(const char* file, int line, LEX* lc, const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  ScanError e{buf, lc && lc->fname ? lc->fname : "", lc ? lc->line_no : 0, lc ? lc->col_no : 0};
  errors().push_back(e);
}

// A fresh folder per test; the files in it are removed with it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/wyvorn-conf-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file) << text;
    return file;
  }

 private:
  std::string path_;
};

// Parses `text` as a configuration file; errors are recorded, not fatal.
inline bool parse_text(const std::string& text, const std::string& name = "test.conf") {
  TempDir dir;
  errors().clear();
  std::string file = dir.write(name, text);
  return parse_config(file.c_str(), record_error, 4);
}

// The text a dump routine prints, collected through RES_SENDIT.
inline void collect(void* ctx, const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  *(std::string*)ctx += buf;
}

inline std::string first_error() { return errors().empty() ? "" : errors()[0].message; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace conf_test
