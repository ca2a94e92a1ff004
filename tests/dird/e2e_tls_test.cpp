// End-to-end backup with TLS required on every connection: Director to
// Storage daemon, Director to File daemon and File daemon to Storage daemon,
// each side verifying its peer against a throw-away CA.
#include <sys/stat.h>

#include "tests/dird/e2e_fixture.h"
#include "tests/lib/tls_test_ca.h"

namespace {

using namespace e2e;

class E2eTls : public E2eBackup {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wyvorn-e2e-pki-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    pki_ = tmpl;
    // Clients check the host they connected to: every daemon's certificate
    // names the loopback address.
    tlstest::write_test_pki(pki_, {{"dir", "e2e-dir", "IP:127.0.0.1"},
                                   {"sd", "e2e-sd", "IP:127.0.0.1"},
                                   {"fd", "e2e-fd", "IP:127.0.0.1"}});
    sd_storage_extra_ = tls_lines("sd");
    sd_director_extra_ = tls_lines("sd");
    storage_extra_ = tls_lines("dir");
    client_extra_ = tls_lines("dir");
    fd_extra_ = {"--tls-need", "2", "--tls-ca", pki_ + "/ca.pem", "--tls-cert", pki_ + "/fd.crt",
                 "--tls-key", pki_ + "/fd.key"};
    E2eBackup::SetUp();
  }
  void TearDown() override {
    E2eBackup::TearDown();
    std::string cmd = "rm -rf '" + pki_ + "'";
    (void)system(cmd.c_str());
  }
  // The TLS directives of a resource that requires TLS with the leaf `who`.
  std::string tls_lines(const std::string& who) const {
    return " TLS Enable = yes\n TLS Require = yes\n TLS CA Certificate File = \"" + pki_ +
           "/ca.pem\"\n TLS Certificate = \"" + pki_ + "/" + who + ".crt\"\n TLS Key = \"" + pki_ + "/" +
           who + ".key\"\n";
  }
  std::string pki_;
};

TEST_F(E2eTls, BackupWithTlsRequiredOnEveryConnectionEndsWithItsFilesInTheCatalog) {
  RunResult r = run_backup("", "");
  ASSERT_GE(r.rc, 0) << "the Director did not end\n" << r.log;
  const std::string fd_log = read_file(w_ + "/fd.log");
  EXPECT_EQ(r.status, "T") << r.log << read_file(w_ + "/sd.out") << fd_log;
  EXPECT_NE(r.log.find("Termination:            Backup OK\n"), std::string::npos) << r.log;
  // Both of the File daemon's connections ran TLS.
  EXPECT_NE(fd_log.find("!TLS with Director\n"), std::string::npos) << fd_log;
  EXPECT_NE(fd_log.find("!TLS with SD\n"), std::string::npos) << fd_log;
  std::set<std::string> in_catalog;
  for (auto& row : r.files) in_catalog.insert(row[0]);
  for (auto& [name, data] : files_) {
    EXPECT_TRUE(in_catalog.count(dir_ + "/data/" + name)) << name << " missing from the File table\n" << r.log;
  }
  EXPECT_GT(r.jobmedia, 0u) << r.log;
}

// A volume verify's File daemon reads the volumes from the Storage daemon
// itself: it is told that the storage requires TLS, as for a restore.
TEST_F(E2eTls, VolumeVerifyTellsTheFileDaemonTheStoragesTlsNeed) {
  RunResult b = run_backup("", "");
  ASSERT_EQ(b.status, "T") << b.log;
  RunResult v;
  int port = start_fd("", fd_extra_, &fd_pid_, &v.log);
  ASSERT_NE(port, 0) << v.log;
  write_dir_conf(port, "",
                 "Job {\n Name = Verify\n Type = Verify\n Level = VolumeToCatalog\n Client = e2e-fd\n FileSet = Tree\n"
                 " Storage = File\n Messages = Standard\n Pool = Full\n Verify Job = E2eJob\n}\n");
  pid_t pid = spawn({kBin + "/dird/wyvorn-dir", "-f", "-s", "-r", "Verify", "-c", w_ + "/dir.conf"}, w_ + "/dir.out");
  v.rc = wait_child(pid, 15);
  if (v.rc < 0) stop_child(pid);
  v.log = read_file(w_ + "/dir.log");
  read_catalog(v);
  const std::string fd_log = read_file(w_ + "/fd.log");
  // The log holds the backup's lines too: the verify's storage line is the last.
  const size_t at = fd_log.rfind("<Director: storage address=");
  ASSERT_NE(at, std::string::npos) << fd_log;
  EXPECT_EQ(fd_log.substr(at, fd_log.find('\n', at) - at),
            "<Director: storage address=127.0.0.1 port=" + std::to_string(sd_port_) + " ssl=2")
      << fd_log;
  EXPECT_EQ(v.status, "T") << v.log << fd_log;
  EXPECT_NE(v.log.find("Termination:            Verify OK\n"), std::string::npos) << v.log;
}

}  // namespace
