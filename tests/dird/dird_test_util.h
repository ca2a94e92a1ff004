// Helpers of the Director tests: temporary folders, small configuration files, loading and running them.
#pragma once

#include <string>
#include <vector>

namespace dirtest {

// A fresh temporary folder (mkdtemp) for one test.
std::string make_temp_dir();

// Writes `text` to dir/name and returns the path.
std::string write_file(const std::string& dir, const std::string& name, const std::string& text);

// Reads a whole file ("" when it does not exist).
std::string read_file(const std::string& path);

// A complete, valid Director configuration living in `dir`: one Director
// (working and pid folder `dir`), Messages "Standard" appending everything
// to dir/log, an SQLite Catalog, Client "cl", Storage "File", Pool
// "Default", FileSet "FS" and Admin Job "AdminJob". `extra` is appended
// (more resources); `director_extra` goes inside the Director resource.
std::string base_config(const std::string& dir, const std::string& extra = "",
                        const std::string& director_extra = "");

// Installs the Director's resource tables, parses `path` (errors reported,
// not fatal) and runs check_resources. True when both succeed.
bool load_config(const std::string& path);

// Runs the wyvorn-dir program with `args` and returns its exit status
// (-1 when it did not exit normally); its output goes to `output`.
int run_director(const std::vector<std::string>& args, std::string* output = nullptr);

// Path of the wyvorn-dir program.
std::string director_program();

}  // namespace dirtest
