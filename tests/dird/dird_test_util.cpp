// Helpers of the Director tests: temporary folders, configuration files, loading and running the daemon.
#include "dird_test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dird/dird.h"
#include "dird/dird_conf.h"
#include "lib/message.h"
#include "lib/parse_conf.h"

namespace dirtest {

std::string make_temp_dir() {
  // mkdtemp writes the chosen name over the X characters, so the template must be a writable
  // array. On failure the result is "", and paths built from it would start at the root folder.
  char tmpl[] = "/tmp/wyvorn-dird-XXXXXX";
  char* dir = mkdtemp(tmpl);
  return dir ? dir : "";
}

std::string write_file(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  // The stream's destructor flushes and closes the file on return, so a program started afterwards
  // reads the whole text. A file of the same name is overwritten.
  std::ofstream out(path);
  out << text;
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string base_config(const std::string& dir, const std::string& extra, const std::string& director_extra) {
  // Both added texts are inserted as they are, so `director_extra` must end its last line itself,
  // or the closing brace lands on that line.
  return "Director {\n"
         "  Name = test-dir\n"
         "  QueryFile = \"" + dir + "/query.sql\"\n"
         "  WorkingDirectory = \"" + dir + "\"\n"
         "  PidDirectory = \"" + dir + "\"\n"
         "  Password = \"console-secret\"\n"
         "  Messages = Standard\n" +
         director_extra +
         "}\n"
         "Messages {\n"
         "  Name = Standard\n"
         "  append = \"" + dir + "/log\" = all\n"
         "}\n"
         "Catalog {\n"
         "  Name = MyCatalog\n"
         "  dbname = catalog\n"
         "}\n"
         "Client {\n"
         "  Name = cl\n"
         "  Address = localhost\n"
         "  Password = \"client-secret\"\n"
         "  Catalog = MyCatalog\n"
         "}\n"
         "Storage {\n"
         "  Name = File\n"
         "  Address = localhost\n"
         "  Password = \"storage-secret\"\n"
         "  Device = FileDev\n"
         "  Media Type = File\n"
         "}\n"
         "Pool {\n"
         "  Name = Default\n"
         "  Pool Type = Backup\n"
         "}\n"
         "FileSet {\n"
         "  Name = FS\n"
         "  Include {\n"
         "    File = /tmp\n"
         "  }\n"
         "}\n"
         "Job {\n"
         "  Name = AdminJob\n"
         "  Type = Admin\n"
         "  Messages = Standard\n"
         "  Pool = Default\n"
         "  Client = cl\n"
         "  FileSet = FS\n"
         "  Storage = File\n"
         "}\n" +
         extra;
}

bool load_config(const std::string& path) {
  // As at start-up, messages go to standard output until check_resources
  // installs the Director's own; an earlier test may have left its set.
  init_msg(nullptr, nullptr);
  // The tables must be in place before parse_config, which fills them; check_resources then runs
  // only on a configuration that parsed.
  init_dird_config_tables();
  // config_file holds a malloc'ed copy, so the one from an earlier load is freed before strdup
  // makes the next.
  free(config_file);
  config_file = strdup(path.c_str());
  if (!parse_config(path.c_str(), nullptr, MSG_ERROR)) return false;
  return check_resources();
}

std::string director_program() { return std::string(WYVORN_BINARY_DIR) + "/dird/wyvorn-dir"; }

int run_director(const std::vector<std::string>& args, std::string* output) {
  std::string cmd = director_program();
  // Single quotes keep blanks and shell characters in an argument literal; the argument itself
  // must therefore contain no single quote.
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // The output was read to its end first, so the program cannot be stuck on a full pipe while
  // pclose waits for it.
  int st = pclose(p);
  if (output) *output = out;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace dirtest
