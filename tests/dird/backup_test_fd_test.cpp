// Tests of the test File daemon: a scripted Director and Storage daemon run a backup job through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/attr_codec.h"
#include "lib/bsock.h"
#include "lib/cram_md5.h"
#include "lib/md5.h"
#include "tests/e2e_process.h"

namespace {

// Runs the test-fd program as a child process and plays both of its partners. In run_job the test
// speaks as the Director over a loopback connection, while serve_sd answers as the Storage daemon
// on its own thread and records what arrives in an SdSession. A test builds a file tree, calls
// start_fd, drives one job, and compares the answers, the recorded streams and the exit code with
// what the tree should give. The SdSession belongs to the thread until run_job has joined it. The
// child is started for a single job, so another job needs another start_fd.
std::string md5_raw(const std::string& data) {
  MD5Context ctx;
  uint8_t d[MD5_DIGEST_LENGTH_BYTES];
  MD5Init(&ctx);
  MD5Update(&ctx, data.data(), data.size());
  MD5Final(d, &ctx);
  return std::string((const char*)d, sizeof(d));
}

// The shared secret of a password: the lowercase hex of its MD5.
std::string md5_hex(const std::string& text) {
  std::string raw = md5_raw(text), hex;
  char two[3];
  // The buffer holds two digits and the closing null; 16 digest bytes give 32 characters. The
  // comma keeps both steps inside the loop body.
  for (unsigned char c : raw) snprintf(two, sizeof(two), "%02x", c), hex += two;
  return hex;
}

using e2e::read_file;
using e2e::write_file;

// The port in the address is left at zero, so the system picks a free one, and getsockname then
// tells which. The caller closes the returned descriptor.
int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, (sockaddr*)&sa, sizeof(sa)), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof(sa);
  getsockname(fd, (sockaddr*)&sa, &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

BSOCK* connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons((uint16_t)port);
  if (connect(fd, (sockaddr*)&sa, sizeof(sa)) != 0) {
    close(fd);
    return nullptr;
  }
  return init_bsock(nullptr, fd, "File daemon", "127.0.0.1", port, nullptr, 0);
}

// Turns whatever arrives into text, so that signals and a lost connection can be compared like
// ordinary answers; an end-of-data signal reads "<signal -1>". The signal test comes before the
// test for n < 0, or a signal could be taken for a closed connection.
std::string recv_line(BSOCK* bs) {
  int32_t n = bget_msg(bs);
  if (n == BNET_SIGNAL) return "<signal " + std::to_string(bs->msglen) + ">";
  if (n < 0) return "<closed>";
  return std::string(bs->msg, (size_t)n);
}

// One header message, which holds the FileIndex and the stream number, and the messages that
// followed it up to the next signal.
struct Stream {
  std::string header;
  std::vector<std::string> messages;
};

// What the scripted Storage daemon saw of one append session.
struct SdSession {
  std::string hello;
  bool authenticated = false;
  std::vector<std::string> commands;
  std::vector<Stream> streams;
  bool stream_ended = false;  // the end-of-data signal where a header was expected
};

// Serves one File daemon connection the way the Storage daemon does.
void serve_sd(int lfd, const std::string& key, SdSession* out) {
  int fd = accept(lfd, nullptr, nullptr);
  if (fd < 0) return;
  BSOCK* fd_bs = init_bsock(nullptr, fd, "client", "127.0.0.1", 0, nullptr, 0);
  out->hello = recv_line(fd_bs);
  bool compatible = true;
  int need = 0;
  // The challenge comes first here and the response second, so the File daemon must respond first
  // on this connection. If the challenge fails, the response is skipped, the command loop is not
  // entered and commands stays empty.
  out->authenticated = cram_md5_challenge(fd_bs, key.c_str(), 0, true) &&
                       cram_md5_respond(fd_bs, key.c_str(), &need, &compatible);
  while (out->authenticated) {
    std::string cmd = recv_line(fd_bs);
    // recv_line marks signals and a closed connection with a leading '<', so either one ends the
    // session.
    if (cmd[0] == '<') break;
    out->commands.push_back(cmd);
    if (cmd.rfind("append open", 0) == 0) {
      // The ticket given here has to come back in the later commands, as in "append data 7".
      bnet_fsend(fd_bs, "3000 OK open ticket = %d\n", 7);
    } else if (cmd.rfind("append data", 0) == 0) {
      bnet_fsend(fd_bs, "3000 OK data\n");
      // Each round expects a header. An end-of-data signal in that place ends the whole transfer,
      // whereas a signal after the data messages ends just that stream.
      for (;;) {
        int32_t n = bget_msg(fd_bs);
        if (n == BNET_SIGNAL && fd_bs->msglen == NETSIG_EOD) {
          out->stream_ended = true;
          break;
        }
        if (n < 0) break;
        Stream s;
        s.header.assign(fd_bs->msg, (size_t)n);
        while ((n = bget_msg(fd_bs)) > 0) s.messages.emplace_back(fd_bs->msg, (size_t)n);
        // The stream is stored before the check for a lost connection, so a stream that was cut
        // off still shows up with the messages received so far. The "drop" fault test counts on
        // this.
        out->streams.push_back(std::move(s));
        if (n != BNET_SIGNAL) break;
      }
      if (!out->stream_ended) break;
      bnet_fsend(fd_bs, "3000 OK append data\n");
    } else if (cmd.rfind("append end", 0) == 0) {
      bnet_fsend(fd_bs, "3000 OK end\n");
    } else if (cmd.rfind("append close", 0) == 0) {
      bnet_fsend(fd_bs, "3000 OK close Status = %d\n", 'T');
      bnet_sig(fd_bs, NETSIG_EOD);
    }
  }
  bnet_close(fd_bs);
}

class TestFd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/test-fd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tree_ = dir_ + "/tree";
    ASSERT_EQ(mkdir(tree_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // The test on pid_ matters: it is -1 when no child is left to reap, and kill with -1 would
    // signal every process the user is allowed to signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }

  // Starts the fixture for one job and waits for its port.
  void start_fd(const std::string& fault = "") {
    std::string bin = std::string(WYVORN_BINARY_DIR) + "/tests/test-fd";
    std::string portf = dir_ + "/port";
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<std::string> args = {bin, "--password", "fd secret", "--port-file", portf,
                                       "--log", dir_ + "/fd.log", "--jobs", "1"};
      if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
      // The pointers lead into the strings of args, so args must not change from here until execv,
      // which also needs the null at the end.
      std::vector<char*> av;
      for (auto& a : args) av.push_back(a.data());
      av.push_back(nullptr);
      execv(bin.c_str(), av.data());
      // Reached only if execv fails. _exit leaves the forked copy at once, without running the
      // exit handlers of the test program.
      _exit(127);
    }
    // Polls up to 500 times with 10 ms between tries, about 5 seconds. While the port file is
    // missing or empty, port_ stays 0 and the loop goes on.
    for (int i = 0; i < 500 && port_ == 0; i++) {
      std::ifstream f(portf);
      if (!(f >> port_)) usleep(10000);
    }
    ASSERT_NE(port_, 0) << "test-fd did not start";
  }

  // Drives one job as the Director; returns the lines the File daemon answered.
  std::vector<std::string> run_job(const std::string& level_lines, bool md5, SdSession* sd) {
    std::vector<std::string> got;
    BSOCK* bs = connect_loopback(port_);
    EXPECT_NE(bs, nullptr);
    if (!bs) return got;
    std::string pw = md5_hex("fd secret");
    // The literal is split because the hex escape would otherwise take the "d" of "dir" as a
    // further digit.
    bnet_fsend(bs, "Hello Director my\x01" "dir calling\n");
    int need = 0;
    bool compatible = true;
    EXPECT_TRUE(cram_md5_respond(bs, pw.c_str(), &need, &compatible));
    EXPECT_TRUE(cram_md5_challenge(bs, pw.c_str(), 0, compatible));
    got.push_back(recv_line(bs));

    int sd_port;
    int lfd = listen_loopback(&sd_port);
    const std::string key = "0123456789ABCDEF0123456789ABCDEF";
    // The socket is already listening, so the File daemon can connect even before the thread
    // reaches accept. The thread gets the same key that the JobId line carries as Authorization,
    // and without it the two could not authenticate.
    std::thread sd_thread(serve_sd, lfd, key, sd);

    bnet_fsend(bs, "JobId=%s Job=%s SDid=%u SDtime=%u Authorization=%s\n", "12", "Nightly.2026-12-21_20.00.00_03",
               7u, 1766000000u, key.c_str());
    got.push_back(recv_line(bs));
    bnet_fsend(bs, "%s", level_lines.c_str());
    // An incremental level takes a second line with the start time, and one more reply is read for
    // it. That is why such a job returns nine answers and a full one eight.
    if (level_lines.find("incremental") != std::string::npos) {
      bnet_fsend(bs, "level = since_utime %s mtime_only=0\n", since_.c_str());
      got.push_back(recv_line(bs));  // end of what it said about the level
    }
    got.push_back(recv_line(bs));
    bnet_fsend(bs, "fileset\n");
    bnet_fsend(bs, "I\n");
    // The M option is what asks for digests; without it the test expects attribute and data
    // streams only.
    bnet_fsend(bs, "O %s\n", md5 ? "M" : "");
    bnet_fsend(bs, "N\n");
    bnet_fsend(bs, "F %s\n", tree_.c_str());
    bnet_fsend(bs, "N\n");
    bnet_fsend(bs, "E\n");
    bnet_fsend(bs, "F %s/excluded\n", tree_.c_str());
    bnet_fsend(bs, "N\n");
    bnet_sig(bs, NETSIG_EOD);
    got.push_back(recv_line(bs));
    bnet_fsend(bs, "storage address=127.0.0.1 port=%d ssl=0\n", sd_port);
    got.push_back(recv_line(bs));
    bnet_fsend(bs, "backup\n");
    got.push_back(recv_line(bs));
    got.push_back(recv_line(bs));  // end line
    got.push_back(recv_line(bs));  // signal after it
    bnet_sig(bs, NETSIG_TERMINATE);
    // Waits until the Storage daemon's side is finished. After this the caller may read *sd.
    sd_thread.join();
    close(lfd);
    bnet_close(bs);
    return got;
  }

  // Returns the exit code, or -1 if a signal ended the child. Clearing pid_ keeps TearDown from
  // killing a process number that has already been reaped.
  int wait_fd() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_, tree_, since_ = "0";
  pid_t pid_ = -1;
  int port_ = 0;
};

// The files of the sample tree, path relative to the tree, and their contents.
std::map<std::string, std::string> make_tree(const std::string& tree) {
  // The returned map lists what the backup must deliver. The file "excluded" is written to disk
  // but left out of the map.
  std::map<std::string, std::string> files;
  // A fixed seed gives the same bytes on each run.
  std::mt19937 rng(7);
  // 300 * 1024 + 17 is 307217 bytes, so the size is no multiple of 1024 and the end of the file
  // does not fall on such a block boundary.
  std::string big(300 * 1024 + 17, '\0');
  for (auto& c : big) c = (char)rng();
  files["/empty"] = "";
  files["/big file.bin"] = big;
  files["/a/b/c/d/e/f/g/deep name with blanks.txt"] = "deep\n";
  // The path grows by one level per round, so each parent exists before its child is made, and all
  // seven before the files are written.
  std::string p = tree;
  for (const char* d : {"/a", "/b", "/c", "/d", "/e", "/f", "/g"}) {
    p += d;
    mkdir(p.c_str(), 0755);
  }
  for (auto& [rel, data] : files) write_file(tree + rel, data);
  write_file(tree + "/excluded", "not sent");
  return files;
}

TEST_F(TestFd, FullBackupSendsAttributesDataAndDigestsOfEveryFile) {
  auto files = make_tree(tree_);
  ASSERT_NO_FATAL_FAILURE(start_fd());
  SdSession sd;
  auto got = run_job("level = full  mtime_only=0\n", true, &sd);
  // An assertion that stops the test, because the lines below index into the answers.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], "2000 OK Hello\n");
  EXPECT_EQ(got[1].rfind("2000 OK Job ", 0), 0u) << got[1];
  EXPECT_EQ(got[2], "2000 OK level\n");
  EXPECT_EQ(got[3], "2000 OK include\n");
  EXPECT_EQ(got[4], "2000 OK storage\n");
  EXPECT_EQ(got[5], "2000 OK backup\n");
  EXPECT_EQ(got[7], "<signal -1>");

  EXPECT_EQ(sd.hello, "Hello Start Job Nightly.2026-12-21_20.00.00_03");
  ASSERT_TRUE(sd.authenticated);
  ASSERT_EQ(sd.commands.size(), 4u);
  EXPECT_EQ(sd.commands[0], "append open session\n");
  EXPECT_EQ(sd.commands[1], "append data 7\n");
  EXPECT_EQ(sd.commands[2], "append end session 7\n");
  EXPECT_EQ(sd.commands[3], "append close session 7\n");
  EXPECT_TRUE(sd.stream_ended);

  // Walk the streams: every file has an attribute record; regular files with data
  // have their bytes and MD5; FileIndex rises by one from file to file.
  std::map<std::string, std::string> data_of;
  std::map<std::string, std::string> digest_of;
  std::set<std::string> names;
  int32_t last_fi = 0;
  std::string current;
  uint64_t bytes = 0;
  for (const auto& s : sd.streams) {
    int fi = 0, stream = 0;
    ASSERT_EQ(sscanf(s.header.c_str(), "%d %d", &fi, &stream), 2) << s.header;
    // sscanf would accept extra text after the two numbers; building the header again and
    // comparing it does not.
    EXPECT_EQ(s.header, std::to_string(fi) + " " + std::to_string(stream));
    // Stream 1 carries attributes, 2 the file data and 3 the MD5 digest. Only an attribute stream
    // moves on to a new file; the others belong to the file named last.
    if (stream == 1) {
      EXPECT_EQ(fi, last_fi + 1);
      last_fi = fi;
      ASSERT_EQ(s.messages.size(), 1u);
      const std::string& rec = s.messages[0];
      int rfi = 0, type = 0, off = 0;
      // The record is "index type name", a null, the encoded attributes and another null. %n
      // stores the offset at which the name starts and is not counted in the result, hence the 2.
      ASSERT_EQ(sscanf(rec.c_str(), "%d %d %n", &rfi, &type, &off), 2);
      EXPECT_EQ(rfi, fi);
      std::string name = rec.c_str() + off;
      std::string attr = rec.c_str() + off + name.size() + 1;
      EXPECT_EQ(rec.size(), off + name.size() + 1 + attr.size() + 1) << "name and attributes end with a null";
      struct stat want, st;
      ASSERT_EQ(lstat(name.c_str(), &want), 0) << name;
      int32_t link_fi = -1, data_stream = -1;
      ASSERT_TRUE(decode_stat(attr.c_str(), &st, &link_fi, &data_stream)) << attr;
      EXPECT_EQ(st.st_ino, want.st_ino);
      EXPECT_EQ(st.st_mode, want.st_mode);
      EXPECT_EQ(st.st_size, want.st_size);
      EXPECT_EQ(st.st_mtime, want.st_mtime);
      EXPECT_EQ(link_fi, 0);
      // A data stream is announced only for a regular file with content. The big file gives stream
      // 2 and type 3, the empty file 0 and type 2, and a directory 0 and type 5.
      EXPECT_EQ(data_stream, S_ISREG(want.st_mode) && want.st_size > 0 ? 2 : 0);
      EXPECT_EQ(type, S_ISDIR(want.st_mode) ? 5 : want.st_size == 0 ? 2 : 3) << name;
      current = name;
      names.insert(name);
    } else {
      EXPECT_EQ(fi, last_fi) << "data of the file whose attributes came last";
      std::string all;
      for (const auto& m : s.messages) all += m;
      if (stream == 2) {
        data_of[current] = all;
        bytes += all.size();
      } else {
        EXPECT_EQ(stream, 3);
        digest_of[current] = all;
      }
    }
  }
  for (auto& [rel, data] : files) {
    std::string path = tree_ + rel;
    EXPECT_TRUE(names.count(path)) << path;
    // An empty file has attributes but no data stream at all.
    if (data.empty()) {
      EXPECT_FALSE(data_of.count(path));
    } else {
      EXPECT_EQ(data_of[path], data) << path;
      EXPECT_EQ(digest_of[path], md5_raw(data)) << path;
    }
  }
  EXPECT_FALSE(names.count(tree_ + "/excluded"));
  EXPECT_TRUE(names.count(tree_ + "/a/b/c"));
  EXPECT_TRUE(names.count(tree_));
  // 3 files, 7 directories and the top.
  EXPECT_EQ(names.size(), 11u);

  char want_end[256];
  // Directories count as files here, hence 11. Both byte counts are the sum of the data streams:
  // 307217 for the big file and 5 for "deep\n", together 307222.
  snprintf(want_end, sizeof(want_end),
           "2800 End Job TermCode=84 JobFiles=11 ReadBytes=%llu JobBytes=%llu Errors=0 VSS=0 Encrypt=0\n",
           (unsigned long long)bytes, (unsigned long long)bytes);
  EXPECT_EQ(got[6], want_end);
  EXPECT_EQ(wait_fd(), 0);
  std::string log = read_file(dir_ + "/fd.log");
  EXPECT_NE(log.find(">SD: attr FI=1 "), std::string::npos) << log;
}

TEST_F(TestFd, IncrementalSendsOnlyWhatChangedSinceAndNoDigestsUnlessAsked) {
  make_tree(tree_);
  // since_ is in whole seconds. The pause puts it at a later second than the one in which the tree
  // was written, so the untouched files count as old.
  sleep(1);
  since_ = std::to_string(time(nullptr));
  std::string changed = tree_ + "/a/b/c/d/e/f/g/deep name with blanks.txt";
  write_file(changed, "changed\n");
  ASSERT_NO_FATAL_FAILURE(start_fd());
  SdSession sd;
  auto got = run_job("level = incremental  mtime_only=0\n", false, &sd);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[2], "<signal -1>");
  EXPECT_EQ(got[3], "2000 OK level\n");
  ASSERT_EQ(sd.streams.size(), 2u);
  EXPECT_EQ(sd.streams[0].header, "1 1");
  ASSERT_EQ(sd.streams[0].messages.size(), 1u);
  // Appending the null to the prefix makes sure that the name ends there and is not just the start
  // of a longer one.
  EXPECT_EQ(sd.streams[0].messages[0].rfind("1 3 " + changed + '\0', 0), 0u);
  EXPECT_EQ(sd.streams[1].header, "1 2");
  ASSERT_EQ(sd.streams[1].messages.size(), 1u);
  EXPECT_EQ(sd.streams[1].messages[0], "changed\n");
  EXPECT_EQ(got[7].rfind("2800 End Job TermCode=84 JobFiles=1 ReadBytes=8 JobBytes=8 Errors=0 ", 0), 0u) << got[7];
  EXPECT_EQ(wait_fd(), 0);
}

// Each fault shows on the Storage daemon's side at the second file of a flat tree.
TEST_F(TestFd, FaultsAppearAtTheSecondFile) {
  struct Case {
    const char* fault;
    int want_exit;
  };
  for (const Case& c : {Case{"bad-header", 0}, Case{"skip-index", 0}, Case{"drop", 3}}) {
    SCOPED_TRACE(c.fault);
    TearDown();
    // start_fd waits only while port_ is 0. With the port of the previous child still in place it
    // would skip the wait, and the job would go to a port nobody serves.
    port_ = 0;
    SetUp();
    // n[2] is the digit in the name, so f1 is filled with 100000 times '1' and the files differ.
    for (const char* n : {"/f1", "/f2", "/f3"}) write_file(tree_ + n, std::string(100000, n[2]));
    ASSERT_NO_FATAL_FAILURE(start_fd(c.fault));
    SdSession sd;
    std::vector<std::string> got = run_job("level = full  mtime_only=0\n", false, &sd);
    std::vector<std::string> headers;
    for (const auto& s : sd.streams) headers.push_back(s.header);
    std::string f = c.fault;
    if (f == "bad-header") {
      // The three files come first and the top directory last, with attributes only, which
      // explains the lone "4 1". The fault changes the header of the second file, while the
      // numbering goes on as usual.
      std::vector<std::string> want = {"1 1", "1 2", "x2 1", "x2 2", "3 1", "3 2", "4 1"};
      EXPECT_EQ(headers, want);
    } else if (f == "skip-index") {
      // Index 2 is never used: the second file gets 3, and all later ones move up by one as well.
      std::vector<std::string> want = {"1 1", "1 2", "3 1", "3 2", "4 1", "4 2", "5 1"};
      EXPECT_EQ(headers, want);
    } else {
      // The process ends in the middle of the second file, so no end-of-data signal arrives and
      // the Director's connection closes without an end line.
      EXPECT_FALSE(sd.stream_ended);
      std::vector<std::string> want = {"1 1", "1 2", "2 1", "2 2"};
      EXPECT_EQ(headers, want);
      ASSERT_FALSE(sd.streams.empty());
      EXPECT_EQ(sd.streams.back().messages.size(), 1u) << "dies after the first data message";
      EXPECT_EQ(got.back(), "<closed>");
    }
    EXPECT_EQ(wait_fd(), c.want_exit);
  }
}

}  // namespace
