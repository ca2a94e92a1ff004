// The Director configuration the Director-side fuzz targets run with: one of each
// resource a job needs, Counters for label formats, and a catalog in a directory of
// its own. Loaded once per process.
#pragma once

#include <cstdlib>
#include <string>

#include "dird/dird.h"
#include "dird/dird_conf.h"
#include "fuzz/fuzz_peer.h"
#include "lib/message.h"
#include "lib/parse_conf.h"

namespace fuzz_dird {

// The directory of the configuration, its log and its catalog.
inline const std::string& work_dir() {
  static const std::string dir = fuzz_peer::temp_dir("wyvorn-fuzz-dir");
  return dir;
}

// Loads the configuration; aborts when it does not load, since every input would then
// test nothing.
// `daemon_port` is where the configuration's Client and Storage are reached (a port
// that answers nothing, so that a command that calls them fails at once).
inline void load_config(int daemon_port = 1) {
  const std::string& dir = work_dir();
  fuzz_peer::write_text(dir + "/query.sql", ":List Volumes\nSELECT VolumeName FROM Media;\n");
  const std::string conf =
      "Director {\n Name = fuzz-dir\n QueryFile = \"" + dir + "/query.sql\"\n"
      " WorkingDirectory = \"" + dir + "\"\n PidDirectory = \"" + dir + "\"\n"
      " Password = \"console-secret\"\n Messages = Standard\n}\n"
      "Messages {\n Name = Standard\n append = \"" + dir + "/log\" = all\n}\n"
      "Catalog {\n Name = MyCatalog\n dbname = catalog\n}\n"
      "Client {\n Name = cl\n Address = 127.0.0.1\n FD Port = " + std::to_string(daemon_port) + "\n Password = \"client-secret\"\n"
      " Catalog = MyCatalog\n}\n"
      "Storage {\n Name = File\n Address = 127.0.0.1\n SD Port = " + std::to_string(daemon_port) + "\n Password = \"storage-secret\"\n"
      " Device = FileDev\n Media Type = File\n}\n"
      "Pool {\n Name = Default\n Pool Type = Backup\n Label Format = \"Vol-${NumVols}\"\n}\n"
      "Pool {\n Name = Scratch\n Pool Type = Backup\n}\n"
      "FileSet {\n Name = FS\n Include {\n  File = /tmp\n }\n}\n"
      "Job {\n Name = AdminJob\n Type = Admin\n Messages = Standard\n Pool = Default\n Client = cl\n"
      " FileSet = FS\n Storage = File\n}\n"
      "Job {\n Name = Nightly\n Type = Backup\n Level = Full\n Messages = Standard\n Pool = Default\n"
      " Client = cl\n FileSet = FS\n Storage = File\n}\n"
      "Console {\n Name = ops\n Password = \"ops-pw\"\n CommandACL = run, restore, list, update, label\n"
      " JobACL = Nightly\n ClientACL = cl\n PoolACL = Default\n StorageACL = File\n FileSetACL = FS\n"
      " CatalogACL = *all*\n}\n"
      "Counter {\n Name = Tape\n Minimum = 8\n Maximum = 10\n}\n"
      "Counter {\n Name = Wrap\n Minimum = 1\n Maximum = 2\n Wrap Counter = Tape\n}\n"
      "Counter {\n Name = Kept\n Minimum = 1\n Catalog = MyCatalog\n}\n";
  const std::string path = fuzz_peer::write_text(dir + "/dir.conf", conf);
  init_msg(nullptr, nullptr);
  init_dird_config_tables();
  free(config_file);
  config_file = strdup(path.c_str());
  if (!parse_config(path.c_str(), nullptr, MSG_ERROR) || !check_resources()) abort();
}

}  // namespace fuzz_dird
