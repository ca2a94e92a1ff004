// Test fixtures for device use: a fake Director behind the Director-request
// hooks, devices registered as resources, an autochanger on the test changer
// script and a socket pair standing in for the Director connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/bsock.h"
#include "lib/message.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/stored_conf.h"
#include "tests/stored/sd_fixture.h"

// The Director's side of the volume requests, with its catalog of volumes.
struct FakeDirector {
  std::map<std::string, VOL_CATALOG_INFO> volumes;   // catalog by name
  std::vector<std::string> appendable;               // answers of find_next, in order
  std::vector<std::string> updates;                  // "name status inchanger label" per update
  struct JobMedia {
    uint32_t JobId, FirstIndex, LastIndex, StartFile, StartBlock, EndFile, EndBlock;
    uint64_t MediaId;    // as sent
    std::string volume;  // the catalog volume of that MediaId
  };
  std::vector<JobMedia> jobmedia;                    // JobMedia records made, as sent
  int refuse_jobmedia_after = -1;                    // >= 0: refuses every JobMedia record after that many
  bool refuse_updates = false;                       // refuses every volume update
  bool skip_full = false;                            // find_next passes over Full volumes
  std::function<void()> on_find_next;                // called (once, then cleared) as find_next starts

  int ask_mount = 0;
  bool accept_ask_mount = false;
  std::function<void()> on_ask_mount;                // the operator's act, when set
  static FakeDirector* current;
  // Adds a catalog volume with status and bytes (a MediaId of its own).
  void add(const std::string& name, const char* status, uint64_t bytes, int slot = 0, bool in_changer = false);
  void install();
};

// Devices, resources and the reservation machinery of one test.
class DevUseEnv {
 public:
  DevUseEnv();
  ~DevUseEnv();
  TempDir dir;
  FakeDirector director;
  // A file device in its own folder, registered as a Device resource.
  DEVRES* add_file_device(const std::string& name, const std::string& media = "File",
                          uint32_t caps = CAP_LABEL | CAP_RACCESS | CAP_AUTOMOUNT);
  // An Autochanger resource over `members`, driven by the test changer
  // script with state folder state_dir().
  AUTOCHANGER_RES* add_changer(const std::string& name, const std::vector<DEVRES*>& members);
  std::string state_dir() const { return dir.file("changer"); }
  // Writes a state file of the changer script.
  void put_state(const std::string& file, const std::string& text) const;
  std::string read_state(const std::string& file) const;

 private:
  std::vector<std::unique_ptr<TestDevRes>> devres_;
  std::vector<AUTOCHANGER_RES*> changers_;
  std::vector<char*> strings_;
};

// Captures the job messages of the records it is given.
class JobMessages {
 public:
  JobMessages();
  ~JobMessages();
  void attach(JCR* jcr);
  // Every message so far, in order; those containing `part`.
  std::vector<std::string> all() const;
  std::vector<std::string> containing(const std::string& part) const;

 private:
  MSGS msgs_{};
};

// A socket pair: `dir` is the Director connection given to the job, `peer`
// the Director's end read by the test.
struct DirPair {
  BSOCK* dir = nullptr;
  BSOCK* peer = nullptr;
  DirPair();
  ~DirPair();
  // Sends a line or a signal from the Director's end.
  void send(const char* line);
  void signal(int32_t sig);
  // Reads what the job sent: lines and signals ("<sig -6>"), until no more
  // arrives within `ms` milliseconds.
  std::vector<std::string> read_all(int ms);
};
