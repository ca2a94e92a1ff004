// The Director's device commands on a Director session: the reply of each
// command in each device state, labelling, the volume name checks, the
// changer's list and slot count, and a label read that fails.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/bsock.h"
#include "lib/jcr.h"
#include "stored/acquire.h"
#include "stored/autochanger.h"
#include "stored/device_cmds.h"
#include "stored/label.h"
#include "stored/mount.h"
#include "stored/wait.h"
#include "tests/stored/devuse_fixture.h"
#include "tests/stored/vtape.h"

namespace {

// Hands Director command lines to device_cmd() within the test process and reads the answers at
// the other end of a socket pair. run() does this exchange for the tests and also checks that
// exactly one end of data follows; first() keeps just the first reply line. open_on() and
// open_blank() leave a device open as a finished job would, and tests set dev_blocked and
// num_writers by hand to bring about the other states. Threads play the jobs, or the mount, that
// have to wait, and TapeCmds puts the virtual tape under the same commands.
struct DeviceCmds : ::testing::Test {
  DevUseEnv env;
  DirPair pair;
  SD_JCR* jcr = nullptr;
  void SetUp() override {
    jcr = make_jcr(0);
    jcr->dir_bsock = pair.dir;
  }
  void TearDown() override {
    // The socket belongs to the pair, so it is taken out of the job before the job is destroyed.
    jcr->dir_bsock = nullptr;
    destroy_jcr(jcr);
  }
  // Runs one command line and returns its reply lines up to the end of
  // data (not included); "<no end of data>" when it never came.
  std::vector<std::string> run(const std::string& line) {
    // The line is put into the socket's message buffer with its length, as if it had just been
    // received from the Director.
    pm_strcpy(pair.dir->msg, line.c_str());
    pair.dir->msglen = (int32_t)line.size();
    // For a line without a blank, find() returns npos and substr() gives the whole line, so
    // "mount" alone is its own command word.
    std::string word = line.substr(0, line.find(' '));
    // True is expected for refused and unreadable lines as well: an error is told in the reply,
    // not in the return value.
    EXPECT_TRUE(device_cmd(jcr, word.c_str()));
    std::vector<std::string> out;
    for (;;) {
      pollfd p{pair.peer->fd, POLLIN, 0};
      // The command has already returned here, so its replies are waiting in the socket. The five
      // seconds only bound the wait for an end of data that does not come.
      if (poll(&p, 1, 5000) <= 0) {
        out.emplace_back("<no end of data>");
        return out;
      }
      int32_t n = bnet_recv(pair.peer);
      if (n == BNET_SIGNAL && pair.peer->msglen == NETSIG_EOD) break;
      // Other signals are skipped, and the next poll decides whether more is to come.
      if (n < 0) continue;
      std::string text(pair.peer->msg, n);
      // Job messages of the session come as "Jmsg" lines: not replies.
      if (text.rfind("Jmsg ", 0) != 0) out.push_back(text);
    }
    // Exactly one end of data: nothing else may be waiting.
    pollfd p{pair.peer->fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) out.emplace_back("<more after end of data>");
    return out;
  }
  std::string first(const std::string& line) {
    auto r = run(line);
    // A command that sends an end of data and nothing else gives "<nothing>", so callers can
    // compare without checking for an empty list.
    return r.empty() ? "<nothing>" : r[0];
  }
  static std::string label_line(const std::string& dev, const std::string& vol, int slot = 0, int drive = 0) {
    return "label " + dev + " VolumeName=" + vol + " PoolName=Default MediaType=File Slot=" +
           std::to_string(slot) + " drive=" + std::to_string(drive);
  }
  static std::string relabel_line(const std::string& dev, const std::string& old_name, const std::string& new_name) {
    return "relabel " + dev + " OldName=" + old_name + " NewName=" + new_name +
           " PoolName=Default MediaType=File Slot=0 drive=0";
  }
  // Opens the device on the labelled volume `vol`, as a job would leave it.
  void open_on(DEVICE* dev, const char* vol) {
    // A job of its own opens the volume. After its DCR and job are gone the device stays open with
    // the label read, which is the idle state the tests want.
    SD_JCR* job = make_jcr(5);
    DCR* dcr = new_dcr(job, dev);
    bstrncpy(dcr->VolumeName, vol, sizeof(dcr->VolumeName));
    ASSERT_EQ(VOL_OK, read_dev_volume_label(dcr)) << job->errmsg;
    free_dcr(dcr);
    destroy_jcr(job);
  }
  // Opens the device on an empty volume file `vol`: nothing is mounted.
  void open_blank(DEVICE* dev, const char* vol) {
    SD_JCR* job = make_jcr(5);
    DCR* dcr = new_dcr(job, dev);
    bstrncpy(dcr->VolumeName, vol, sizeof(dcr->VolumeName));
    // Opening in create mode makes the file if it is missing. It has no label, so the read below
    // must say unlabeled while the device stays open.
    ASSERT_LE(0, dev->open(dcr, CREATE_READ_WRITE)) << dev->errmsg;
    EXPECT_EQ(VOL_UNLABELED, read_dev_volume_label(dcr));
    free_dcr(dcr);
    destroy_jcr(job);
  }
  bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
};

// The states a device can be in when a command arrives.
enum State {
  // The values index the blocked[] array in the test below, so a new state needs an entry there at
  // the same place. UNMOUNTED, for example, is 6 and picks BST_UNMOUNTED.
  CLOSED, OPEN_IDLE, WRITING, READING, ACQUIRING, LABELLING, UNMOUNTED, WAITING, UNMOUNTED_WAITING,
  ACQUIRING_CLOSED,  // a job acquiring the device has not opened it yet
  OPEN_BLANK,        // open on a volume file without a label
};

TEST_F(DeviceCmds, ReplyOfEachCommandInEachDeviceState) {
  DEVRES* res = env.add_file_device("File-1");
  res->dev = init_dev(nullptr, res);
  DEVICE* dev = res->dev;
  // Vol1 is labelled before the rows run because most of them open the device on it.
  ASSERT_EQ("3000 OK label. ", first(label_line("File-1", "Vol1")).substr(0, 15));
  const std::string pn = dev->print_name;
  struct Row {
    // The state is set up just before the command is sent. The last two fields tell how the
    // command must leave the device, which matters most where it was refused and nothing may
    // change.
    State state;
    std::string line;
    std::string reply;      // the first reply line, or its beginning
    int blocked_after;      // dev_blocked afterwards
    bool open_after;
  };
  const std::string unmount = "unmount File-1 drive=0", release = "release File-1 drive=0";
  const std::string mount = "mount File-1 drive=0", readlabel = "readlabel File-1 Slot=0 drive=0";
  const std::string label2 = label_line("File-1", "Vol2");
  // Some commands turn one block into another: a mount turns waiting for the operator into
  // BST_MOUNT, and an unmount turns it into unmounted and waiting. A label puts back the block it
  // found, so an unmounted device stays unmounted.
  const std::vector<Row> rows = {
      // mount
      {CLOSED, mount, "3906 File device " + pn + " is always mounted.\n", BST_NOT_BLOCKED, false},
      {OPEN_IDLE, mount, "3001 Device " + pn + " is mounted with Volume \"Vol1\"\n", BST_NOT_BLOCKED, true},
      {OPEN_BLANK, mount, "3905 Device " + pn + " open but no Wyvorn volume is mounted.\n", BST_NOT_BLOCKED, true},
      {WAITING, mount, "3003 Device " + pn + ": the waiting job was told to mount its Volume.\n", BST_MOUNT, true},
      {ACQUIRING, mount, "3904 Device " + pn + " is doing acquire.\n", BST_DOING_ACQUIRE, true},
      {LABELLING, mount, "3903 Device " + pn + " is being labeled.\n", BST_WRITING_LABEL, true},
      {UNMOUNTED, mount, "3901 open device failed: ERR=", BST_NOT_BLOCKED, false},
      // unmount
      {CLOSED, unmount, "3901 Device " + pn + " is already unmounted.\n", BST_NOT_BLOCKED, false},
      {OPEN_IDLE, unmount, "3002 Device " + pn + " unmounted.\n", BST_UNMOUNTED, false},
      {WRITING, unmount, "3937 Device " + pn + " is busy with 1 writer(s).\n", BST_NOT_BLOCKED, true},
      {READING, unmount, "3936 Device " + pn + " is busy reading.\n", BST_NOT_BLOCKED, true},
      {WAITING, unmount, "3001 Device " + pn + " unmounted.\n", BST_UNMOUNTED_WAITING_FOR_SYSOP, false},
      {ACQUIRING, unmount, "3902 Device " + pn + " is busy in acquire.\n", BST_DOING_ACQUIRE, true},
      {LABELLING, unmount, "3903 Device " + pn + " is being labeled.\n", BST_WRITING_LABEL, true},
      {UNMOUNTED_WAITING, unmount,
       "3932 Device " + pn + " is BLOCKED. user unmounted during wait for media/mount.\n",
       BST_UNMOUNTED_WAITING_FOR_SYSOP, true},
      // release
      {CLOSED, release, "3921 Device " + pn + " already released.\n", BST_NOT_BLOCKED, false},
      {OPEN_IDLE, release, "3022 Device " + pn + " released.\n", BST_NOT_BLOCKED, false},
      {WRITING, release, "3937 Device " + pn + " is busy with 1 writer(s).\n", BST_NOT_BLOCKED, true},
      {WAITING, release, "3922 Device " + pn + " waiting for sysop.\n", BST_WAITING_FOR_SYSOP, true},
      {UNMOUNTED_WAITING, release, "3922 Device " + pn + " waiting for mount.\n", BST_UNMOUNTED_WAITING_FOR_SYSOP,
       true},
      {ACQUIRING, release, "3923 Device " + pn + " is busy in acquire.\n", BST_DOING_ACQUIRE, true},
      {LABELLING, release, "3914 Device " + pn + " is being labeled.\n", BST_WRITING_LABEL, true},
      // label: only an idle device or one blocked by the operator is labelled
      {CLOSED, label2, "3000 OK label. ", BST_NOT_BLOCKED, false},
      {WRITING, label2, "3937 Device " + pn + " is busy with 1 writer(s).\n", BST_NOT_BLOCKED, true},
      {READING, label2, "3936 Device " + pn + " is busy reading.\n", BST_NOT_BLOCKED, true},
      {ACQUIRING, label2, "3934 Device " + pn + " is being initialized.\n", BST_DOING_ACQUIRE, true},
      {LABELLING, label2, "3935 Device " + pn + " is blocked labeling a Volume.\n", BST_WRITING_LABEL, true},
      {ACQUIRING_CLOSED, label2, "3934 Device " + pn + " is being initialized.\n", BST_DOING_ACQUIRE, false},
      {UNMOUNTED, label2, "3000 OK label. ", BST_UNMOUNTED, false},
      {WAITING, label2, "3000 OK label. ", BST_WAITING_FOR_SYSOP, true},
      // readlabel
      {OPEN_IDLE, readlabel, "3001 Volume=Vol1 Slot=0\n", BST_NOT_BLOCKED, true},
      {OPEN_BLANK, readlabel, "3902 Cannot mount Volume on Storage Device " + pn + " because:\n", BST_NOT_BLOCKED,
       true},
      {CLOSED, readlabel, "3902 Cannot mount Volume on Storage Device " + pn + " because:\n", BST_NOT_BLOCKED,
       false},
      {WRITING, readlabel, "3937 Device " + pn + " is busy with 1 writer(s).\n", BST_NOT_BLOCKED, true},
      {ACQUIRING, readlabel, "3934 Device " + pn + " is being initialized.\n", BST_DOING_ACQUIRE, true},
      {ACQUIRING_CLOSED, readlabel, "3934 Device " + pn + " is being initialized.\n", BST_DOING_ACQUIRE, false},
      {WAITING, readlabel, "3001 Volume=Vol1 Slot=0\n", BST_WAITING_FOR_SYSOP, true},
      // a device outside any changer
      {OPEN_IDLE, "autochanger slots File-1", "3995 Device " + pn + " is not an autochanger.\n", BST_NOT_BLOCKED,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line + " in state " + std::to_string(row.state));
    // Each row starts from a closed device, which also clears the read state a READING row had
    // set.
    dev->close();
    // An earlier label row may have made Vol2. Left there, it would turn the next "3000 OK label."
    // into the answer that the volume is already labeled.
    unlink(env.dir.file("File-1/Vol2").c_str());
    if (row.state == OPEN_BLANK) {
      open_blank(dev, "Blank");
    } else if (row.state != CLOSED && row.state != UNMOUNTED && row.state != ACQUIRING_CLOSED) {
      open_on(dev, "Vol1");
    }
    // The writer count is set by hand, and the 1 comes back in the text "busy with 1 writer(s)".
    dev->num_writers = row.state == WRITING ? 1 : 0;
    if (row.state == READING) dev->set_state(ST_READ);
    const int blocked[] = {BST_NOT_BLOCKED, BST_NOT_BLOCKED, BST_NOT_BLOCKED, BST_NOT_BLOCKED, BST_DOING_ACQUIRE,
                           BST_WRITING_LABEL, BST_UNMOUNTED, BST_WAITING_FOR_SYSOP,
                           BST_UNMOUNTED_WAITING_FOR_SYSOP, BST_DOING_ACQUIRE, BST_NOT_BLOCKED};
    // The block is set last, after the helpers have opened the volume on an unblocked device.
    dev->dev_blocked = blocked[row.state];
    auto reply = run(row.line);
    ASSERT_FALSE(reply.empty());
    // Only the length of the expected text is compared, since some replies end in a part that
    // varies, such as the byte count after "3000 OK label. ".
    EXPECT_EQ(row.reply, reply[0].substr(0, row.reply.size()));
    EXPECT_NE("<no end of data>", reply.back());
    EXPECT_NE("<more after end of data>", reply.back());
    EXPECT_EQ(row.blocked_after, dev->dev_blocked);
    EXPECT_EQ(row.open_after, dev->is_open());
    // Block and writer are taken off again, so that the next row can close and reopen the device
    // freely.
    dev->dev_blocked = BST_NOT_BLOCKED;
    dev->num_writers = 0;
  }
}

// A device command on a session that holds a job's device (its DCR) works on a DCR of its
// own: the job keeps its DCR, so its reservation is neither lost nor left behind.
TEST_F(DeviceCmds, ADeviceCommandLeavesTheJobsOwnDeviceAlone) {
  DEVRES* mine = env.add_file_device("File-1");
  mine->dev = init_dev(nullptr, mine);
  DEVRES* other = env.add_file_device("File-2");
  other->dev = init_dev(nullptr, other);
  DCR* held = new_dcr(jcr, mine->dev);
  jcr->dcr = held;
  for (const std::string& line : std::vector<std::string>{"mount File-2 drive=0", "readlabel File-1 Slot=0 drive=0",
                                 "release File-2 drive=0", label_line("File-2", "Vol1")}) {
    run(line);
    EXPECT_EQ(jcr->dcr, held) << line;
  }
  jcr->dcr = held;  // freed by this test even when the command lost it
  free_dcr(held);
}

TEST_F(DeviceCmds, LabelRefusesLabelledVolumesAndRelabelChecksTheOldName) {
  DEVRES* res = env.add_file_device("File-1");
  res->dev = init_dev(nullptr, res);
  const std::string pn = res->dev->print_name;
  auto r = run(label_line("File-1", "Vol1"));
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("3000 OK label. VolBytes=", r[0].substr(0, 24));
  EXPECT_NE(std::string::npos, r[0].find(" DVD=0 Volume=\"Vol1\" Device=" + pn + "\n")) << r[0];
  // A label on a closed, unblocked device opens it for the work and leaves it closed and unblocked
  // again.
  EXPECT_FALSE(res->dev->is_open());
  EXPECT_EQ(BST_NOT_BLOCKED, res->dev->dev_blocked);
  EXPECT_EQ("3920 Cannot label Volume because it is already labeled: \"Vol1\"\n", first(label_line("File-1", "Vol1")));
  // A relabel never writes over another volume's file.
  EXPECT_EQ("3000 OK label. ", first(label_line("File-1", "Vol2")).substr(0, 15));
  // Vol1 is the right old name here, so the refusal comes from the existing Vol2 alone. The label
  // command that follows shows that Vol2 still has its label.
  EXPECT_EQ("3912 Failed to label Volume: ERR=Volume \"Vol2\" already exists on device " + pn + ".\n",
            first(relabel_line("File-1", "Vol1", "Vol2")));
  EXPECT_EQ("3920 Cannot label Volume because it is already labeled: \"Vol2\"\n", first(label_line("File-1", "Vol2")));
  // With the file gone, the same relabel goes through.
  ASSERT_EQ(0, unlink(env.dir.file("File-1/Vol2").c_str()));
  EXPECT_EQ("3000 OK label. ", first(relabel_line("File-1", "Vol1", "Vol2")).substr(0, 15));
  // The device is opened on Vol2 first, so that readlabel has a volume to read; on a closed file
  // device it is refused.
  open_on(res->dev, "Vol2");
  EXPECT_EQ("3001 Volume=Vol2 Slot=0\n", first("readlabel File-1 Slot=0 drive=0"));
  res->dev->close();
  // A device name given as a Device resource pattern, and one that fits none.
  res->hdr.name = const_cast<char*>("File-*");
  // "File-1" fits the pattern "File-*", and the ordinary mount reply shows that the device was
  // found through it.
  EXPECT_EQ("3906 File device " + pn + " is always mounted.\n", first("mount File-1 drive=0"));
  res->hdr.name = const_cast<char*>("File-1");
  EXPECT_EQ("3999 Device \"Nowhere\" not found or could not be opened.\n", first("mount Nowhere drive=0"));
  // Lines that do not scan; a mount line without a slot scanned above.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"label File-1 VolumeName=Vol3", "3903 Error scanning label command: label File-1 VolumeName=Vol3\n"},
      {"relabel File-1 OldName=Vol3", "3903 Error scanning label command: relabel File-1 OldName=Vol3\n"},
      {"mount", "3909 Error scanning mount command: mount\n"},
      {"unmount File-1", "3907 Error scanning unmount command: unmount File-1\n"},
      {"release File-1", "3927 Error scanning release command: release File-1\n"},
      {"readlabel File-1", "3909 Error scanning readlabel command: readlabel File-1\n"},
      {"autochanger eject File-1",
       "3908 Error scanning autocharger drives/list/slots command: autochanger eject File-1\n"},
  };
  // Each answer repeats the line as it was sent, and the list comparison allows no second reply.
  for (auto& [line, reply] : bad) EXPECT_EQ((std::vector<std::string>{reply}), run(line));
}

TEST_F(DeviceCmds, VolumeNamesAreCheckedBeforeTheyBecomePathsOrChangerWords) {
  DEVRES* res = env.add_file_device("File-1");
  res->dev = init_dev(nullptr, res);
  DEVRES* drive = env.add_file_device("Drive-0");
  env.add_changer("Changer", {drive});
  ASSERT_TRUE(init_autochangers());
  // archive_device points into this string's buffer, so the string has to stay alive and unchanged
  // while the device is in use.
  std::string archive = env.dir.file("Drive-0/drive");
  drive->archive_device = archive.data();
  drive->autoselect = 1;
  drive->dev = init_dev(nullptr, drive);
  env.put_state("slot1", "Vol1");
  // Blanks travel bashed; everything else is as the Director sent it.
  const std::vector<std::string> names = {"../outside", "a/b", "sub\x01name", "x\x1ey", ".."};
  // The \x01 in "sub\x01name" stands for a blank on the way, so that name is refused as "sub name"
  // and not for the control character.
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The 54 characters compared end at the opening quote, so the check does not depend on how the
    // bad name is printed.
    EXPECT_EQ("3912 Failed to label Volume: ERR=Illegal Volume name \"", first(label_line("File-1", name)).substr(0, 54));
    EXPECT_EQ("3912 Failed to label Volume: ERR=Illegal Volume name \"", first(label_line("Changer", name, 1)).substr(0, 54));
    // The old name is checked too: it is the illegal one here, while the new name "Good" is legal.
    EXPECT_EQ("3912 Failed to label Volume: ERR=Illegal Volume name \"",
              first(relabel_line("File-1", name, "Good")).substr(0, 54));
  }
  // From the File-1 directory, "../outside" would be made right here, beside it.
  EXPECT_FALSE(exists(env.dir.file("outside")));
  EXPECT_FALSE(exists(env.dir.file("File-1/Good")));
  // The labels sent to the changer asked for slot 1, so an empty log shows that the name was
  // checked before the slot was loaded.
  EXPECT_EQ("", env.read_state("log"));  // the changer never ran a load
  // A legal name goes through the changer: slot 1 is loaded and labelled.
  EXPECT_EQ("3000 OK label. ", first(label_line("Changer", "Vol1", 1)).substr(0, 15));
  EXPECT_NE(std::string::npos, env.read_state("log").find("load 1 drive 0"));
  EXPECT_EQ("3001 Volume=Vol1 Slot=1\n", first("readlabel Changer Slot=1 drive=0"));
  // A label written elsewhere may hold any name: one that is not a legal
  // volume name is not passed on as a word of the reply.
  SD_JCR* other = make_jcr(6);
  DCR* dcr = new_dcr(other, drive->dev);
  // Printed as it stands, this name would make the reply "Volume=Vol1 Slot=7 Slot=1", and a reader
  // could take 7 for the slot.
  ASSERT_TRUE(write_new_volume_label_to_dev(dcr, "Vol1 Slot=7", "Default", false, false)) << drive->dev->errmsg;
  free_dcr(dcr);
  destroy_jcr(other);
  // Closing makes readlabel open the volume again and read the label just written.
  drive->dev->close();
  EXPECT_EQ("3902 Cannot mount Volume on Storage Device " + std::string(drive->dev->print_name) +
                " because:\nIllegal Volume name in the label.\n",
            first("readlabel Changer Slot=1 drive=0"));
}

TEST_F(DeviceCmds, ChangerDriveIsUnloadedByUnmountAndReleaseAndLoadedByMount) {
  DEVRES* drive = env.add_file_device("Drive-0");
  env.add_changer("Changer", {drive});
  ASSERT_TRUE(init_autochangers());
  std::string archive = env.dir.file("Drive-0/drive");
  drive->archive_device = archive.data();
  drive->autoselect = 1;
  drive->dev = init_dev(nullptr, drive);
  DEVICE* dev = drive->dev;
  const std::string pn = dev->print_name;
  mkdir((env.state_dir() + "/media").c_str(), 0755);
  env.put_state("slot1", "Vol1");
  // The label loads slot 1 and then closes the device, so the volume has to be opened again before
  // the unmount has something to do.
  ASSERT_EQ("3000 OK label. ", first(label_line("Changer", "Vol1", 1)).substr(0, 15));
  open_on(dev, "Vol1");
  // On a changer drive an unmount also unloads the slot, while the device stays blocked as
  // unmounted until a mount comes.
  EXPECT_EQ((std::vector<std::string>{"3002 Device " + pn + " unmounted.\n"}), run("unmount Changer drive=0"));
  EXPECT_EQ(BST_UNMOUNTED, dev->dev_blocked);
  EXPECT_NE(std::string::npos, env.read_state("log").find("unload 1 drive 0"));
  // Unmounted, a mount loads the slot asked for and reads its label.
  EXPECT_EQ((std::vector<std::string>{"3001 Mounted Volume: Vol1\n",
                                      "3001 Device " + pn + " is mounted with Volume \"Vol1\"\n"}),
            run("mount Changer drive=0 slot=1"));
  EXPECT_EQ(BST_NOT_BLOCKED, dev->dev_blocked);
  // The state file names the slot in the drive: 1 after the mount, and 0 once the release has
  // emptied the drive.
  EXPECT_EQ("1\n", env.read_state("drive0"));
  EXPECT_EQ((std::vector<std::string>{"3022 Device " + pn + " released.\n"}), run("release Changer drive=0"));
  // A release closes the device and empties the drive, but unlike an unmount it leaves no block
  // behind.
  EXPECT_FALSE(dev->is_open());
  EXPECT_EQ("0\n", env.read_state("drive0"));
  // A drive number the changer does not have.
  EXPECT_EQ("3999 Device \"Changer\" not found or could not be opened.\n", first("mount Changer drive=3"));
}

TEST_F(DeviceCmds, MountWaitingForASiblingDriveLeavesItsOwnDeviceFree) {
  DEVRES* d0 = env.add_file_device("Drive-0");
  DEVRES* d1 = env.add_file_device("Drive-1");
  env.add_changer("Changer", {d0, d1});
  ASSERT_TRUE(init_autochangers());
  for (DEVRES* d : {d0, d1}) {
    d->autoselect = 1;
    d->dev = init_dev(nullptr, d);
  }
  // Slot 2 is set up as sitting in drive 1, both in the changer's state and in the device's own
  // loaded_slot. A mount for drive 0 must first get it out of there.
  env.put_state("slot2", "Vol2");
  env.put_state("drive1", "2");
  d1->dev->loaded_slot = 2;
  d1->dev->num_writers = 1;  // the sibling holding slot 2 is busy
  std::vector<std::string> reply;
  // The flag is atomic because both threads use it while they run. The reply is a plain vector and
  // is read only after the join.
  std::atomic<bool> done{false};
  std::thread mount([&] {
    reply = run("mount Changer drive=0 slot=2");
    done = true;
  });
  // Gives the mount time to reach its wait for the busy sibling.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Meanwhile the drive that waits can still be looked at.
  timespec limit;
  // pthread_mutex_timedlock takes a point in time on this clock, not a duration, so two seconds
  // are added to the present time. A plain lock would hang the test if the mount kept the mutex
  // while it waits.
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += 2;
  int locked = pthread_mutex_timedlock(&d0->dev->mutex, &limit);
  // This expectation lets the test go on, because the thread must still be joined whatever the
  // result.
  EXPECT_EQ(0, locked);
  if (locked == 0) {
    // The waiting mount lets go of the mutex but keeps the drive marked as being acquired, so
    // others can look at it without taking it.
    EXPECT_EQ(BST_DOING_ACQUIRE, d0->dev->dev_blocked);
    pthread_mutex_unlock(&d0->dev->mutex);
  }
  d1->dev->num_writers = 0;
  // The wake-up is repeated up to 100 times, 100 ms apart, so one that comes before the mount is
  // waiting does no harm.
  for (int i = 0; i < 100 && !done; i++) {
    wake_device_release_waiters();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  mount.join();
  EXPECT_EQ((std::vector<std::string>{"3906 File device " + std::string(d0->dev->print_name) +
                                      " is always mounted.\n"}),
            reply);
  // Slot 2 has moved from drive 1 to drive 0, so the mount did its work and was not merely let go.
  EXPECT_EQ("2\n", env.read_state("drive0"));
  EXPECT_EQ(BST_NOT_BLOCKED, d0->dev->dev_blocked);
}

TEST_F(DeviceCmds, ChangerListAndSlotCountAreCheckedBeforeTheyAreRelayed) {
  DEVRES* drive = env.add_file_device("Drive-0");
  env.add_changer("Changer", {drive});
  ASSERT_TRUE(init_autochangers());
  drive->autoselect = 1;
  drive->dev = init_dev(nullptr, drive);
  env.put_state("slot1", "Vol1");
  // This slot number is good but the name holds a slash: the slot is still listed, with an empty
  // name, and a message tells that the name was dropped.
  env.put_state("slot2", "bad/name");
  // This entry and the two after it have slot numbers that are zero, negative and too large for 32
  // bits. Each costs one "Invalid slot" message, and their volumes are not listed.
  env.put_state("slot0", "Vol0");
  env.put_state("slot-3", "Vol3");
  env.put_state("slot99999999999", "Vol9");
  auto list = run("autochanger list Changer");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ("3306 Issuing autochanger \"list\" command.\n", list[0]);
  // The order of the lines is the script's own.
  std::vector<std::string> kept(list.begin() + 1, list.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ((std::vector<std::string>{
                "1:Vol1\n",
                "2:\n",
                "3994 Invalid Volume name in autochanger \"list\" output for slot 2 dropped.\n",
                "3994 Invalid slot in autochanger \"list\" output ignored.\n",
                "3994 Invalid slot in autochanger \"list\" output ignored.\n",
                "3994 Invalid slot in autochanger \"list\" output ignored.\n",
            }),
            kept);
  EXPECT_EQ((std::vector<std::string>{"3306 Issuing autochanger \"slots\" command.\n", "slots=5\n"}),
            run("autochanger slots Changer"));
  // The drive count comes without the line that announces a changer command.
  EXPECT_EQ((std::vector<std::string>{"drives=1\n"}), run("autochanger drives Changer"));
  // With this state file the changer's answer to "slots" is no usable count. The reply then holds
  // a message in place of a "slots=" line.
  env.put_state("garbage_slots", "");
  EXPECT_EQ((std::vector<std::string>{"3306 Issuing autochanger \"slots\" command.\n",
                                      "3994 Invalid autochanger \"slots\" answer ignored.\n"}),
            run("autochanger slots Changer"));
}

TEST_F(DeviceCmds, MountWakesTheJobWaitingForTheOperator) {
  DEVRES* res = env.add_file_device("File-1");
  res->dev = init_dev(nullptr, res);
  DEVICE* dev = res->dev;
  SD_JCR* job = make_jcr(8);
  DCR* dcr = new_dcr(job, dev);
  dev->dev_blocked = BST_DOING_ACQUIRE;
  // The wait is given an end, so the waiter comes back even if the mount does not reach it. The
  // result WAIT_MOUNT below tells the two endings apart.
  dev->wait_remaining = 30;
  dev->wait_interval = 30;
  int result = -1;
  std::thread waiter([&] { result = wait_for_sysop(dcr); });
  // Waits up to two seconds for the job to be waiting. A mount sent earlier would find the device
  // in acquire and get the 3904 reply.
  for (int i = 0; i < 200 && dev->dev_blocked != BST_WAITING_FOR_SYSOP; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("3003 Device " + std::string(dev->print_name) + ": the waiting job was told to mount its Volume.\n",
            first("mount File-1 drive=0"));
  // The join comes before result is read, as the other thread writes it without a lock.
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(WAIT_MOUNT, result);
  // No acquire goes on after the wait in this test to lift the block, so it is taken off by hand.
  dev->dev_blocked = BST_NOT_BLOCKED;
  free_dcr(dcr);
  destroy_jcr(job);
}

// The operator's side of a job's mount request: the job waits at the device
// until a mount command (or the end of its wait) comes.
bool wait_for_operator(DCR* dcr) { return wait_for_sysop(dcr) == WAIT_MOUNT; }

TEST_F(DeviceCmds, BackupWaitingForAVolumeResumesAfterLabelAndMount) {
  DEVRES* res = env.add_file_device("File-1", "File", CAP_REM | CAP_RACCESS | CAP_AUTOMOUNT);
  res->dev = init_dev(nullptr, res);
  DEVICE* dev = res->dev;
  DEVUSE_DIR_REQUESTS req{};
  // The acquire asks for its volume through this request, and the function used here waits at the
  // device for a mount command.
  req.dir_ask_sysop_to_mount_volume = wait_for_operator;
  set_devuse_dir_requests(req);
  // The Director offers Vol5 for appending, but nothing has labelled it on the device yet, so the
  // acquire has to turn to the operator.
  env.director.add("Vol5", "Append", 0);
  env.director.appendable = {"Vol5"};
  SD_JCR* job = make_jcr(9);
  DCR* dcr = new_dcr(job, dev);
  DCR* acquired = nullptr;
  std::thread backup([&] { acquired = acquire_device_for_append(dcr); });
  // Gives the acquire up to five seconds to reach its wait, so that both commands below meet a
  // waiting job.
  for (int i = 0; i < 500 && dev->dev_blocked != BST_WAITING_FOR_SYSOP; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(BST_WAITING_FOR_SYSOP, dev->dev_blocked);
  // The label leaves the job waiting; the mount sets it going.
  EXPECT_EQ("3000 OK label. ", first(label_line("File-1", "Vol5")).substr(0, 15));
  // The label used the device while the job was waiting and put the same block back; otherwise the
  // mount would find no job to wake.
  EXPECT_EQ(BST_WAITING_FOR_SYSOP, dev->dev_blocked);
  EXPECT_EQ(0u, first("mount File-1 drive=0").find("3003 Device "));
  backup.join();
  // The acquire hands back the very DCR it was given, now with the device ready for append and
  // Vol5's label read.
  EXPECT_EQ(dcr, acquired);
  EXPECT_TRUE(dev->can_append());
  EXPECT_STREQ("Vol5", dev->vol_label.VolumeName);
  EXPECT_EQ(BST_NOT_BLOCKED, dev->dev_blocked);
  // After a successful acquire the device is given up through release_device(); a DCR that
  // acquired nothing is freed directly.
  if (acquired) {
    release_device(acquired);
  } else {
    free_dcr(dcr);
  }
  destroy_jcr(job);
}

// A tape drive on the virtual tape, for labels that cannot be read.
struct TapeCmds : DeviceCmds {
  std::string tape;
  DEVRES* res = nullptr;
  void SetUp() override {
    // The base part comes first, as the commands need its job and sockets. The virtual tape is
    // installed before init_dev, so the device meets it from its first call.
    DeviceCmds::SetUp();
    vtape::reset();
    vtape::install();
    tape = env.dir.file("tape0");
    res = env.add_file_device("Tape-0");
    res->device_type = DEV_TYPE_TAPE;
    // The path is a member and not a local string because archive_device points into it until
    // TearDown.
    res->archive_device = tape.data();
    res->capabilities = TAPE_DEFAULT_CAPS & ~CAP_ALWAYSOPEN;
    res->dev = init_dev(nullptr, res);
    ASSERT_NE(nullptr, res->dev);
  }
  void TearDown() override {
    // The device is ended while the virtual tape is still installed, since closing it may call the
    // tape. The base TearDown runs last, in the reverse order of SetUp.
    if (res->dev) res->dev->term();
    res->dev = nullptr;
    vtape::uninstall();
    vtape::reset();
    DeviceCmds::TearDown();
  }
};

TEST_F(TapeCmds, AReadErrorOnTheOldLabelNeverLetsALabelOverwriteIt) {
  ASSERT_EQ("3000 OK label. ", first(label_line("Tape-0", "Tape1")).substr(0, 15));
  // The layout is kept as a record of the tape, so that any write during the refused commands
  // would show.
  const std::string layout = vtape::layout(tape.c_str());
  // The label cannot be read this time: neither a label nor a relabel may
  // take the tape for a blank one.
  for (const std::string& line : {label_line("Tape-0", "Tape2"), relabel_line("Tape-0", "Tape1", "Tape2")}) {
    SCOPED_TRACE(line);
    // One read fails with EIO and then the fault is used up, so it is set again for each command.
    // A blank tape also yields no label, and the commands must tell the two cases apart.
    vtape::inject(tape.c_str(), vtape::VT_READ, EIO, 1);
    auto r = run(line);
    ASSERT_EQ(1u, r.size());
    const std::string refused = "3912 Failed to label Volume: ERR=Cannot read the label of the Volume on ";
    EXPECT_EQ(refused, r[0].substr(0, refused.size()));
    EXPECT_EQ(layout, vtape::layout(tape.c_str()));
  }
  // Read again, the label is there.
  EXPECT_EQ("3920 Cannot label Volume because it is already labeled: \"Tape1\"\n", first(label_line("Tape-0", "Tape2")));
  // The tape can be read again and holds Tape1, so the old name "Other" does not match and the
  // relabel is refused.
  EXPECT_EQ("3921 Wrong volume mounted.\n", first(relabel_line("Tape-0", "Other", "Tape2")));
  // With the right old name the label is replaced, which shows that the refusals before left the
  // tape usable.
  EXPECT_EQ("3000 OK label. ", first(relabel_line("Tape-0", "Tape1", "Tape2")).substr(0, 15));
  // A closed tape is opened and its label read by a mount.
  res->dev->close();
  const std::string pn = res->dev->print_name;
  EXPECT_EQ((std::vector<std::string>{"3001 Mounted Volume: Tape2\n",
                                      "3001 Device " + pn + " is already mounted with Volume \"Tape2\"\n"}),
            run("mount Tape-0 drive=0 slot=0"));
}

// A tape whose ANSI or IBM labels came from its Pool (the catalog's label
// type; the Device resource says native, and the relabel command carries no
// label type) is never relabelled: the labels are looked for on the tape.
TEST_F(TapeCmds, RelabelRefusesATapeLabelledAnsiOrIbmByItsPool) {
  for (int type : {LABEL_ANSI, LABEL_IBM}) {
    SCOPED_TRACE(type);
    {
      SD_JCR* job = make_jcr(5);
      DCR* dcr = new_dcr(job, res->dev);
      dcr->VolCatInfo.LabelType = type;
      bstrncpy(dcr->VolumeName, "TAPE1", sizeof(dcr->VolumeName));
      ASSERT_LE(0, res->dev->open(dcr, OPEN_READ_WRITE)) << res->dev->errmsg;
      ASSERT_TRUE(write_new_volume_label_to_dev(dcr, "TAPE1", "Default", false, false)) << res->dev->errmsg;
      free_dcr(dcr);
      destroy_jcr(job);
    }
    res->dev->close();
    const std::string layout = vtape::layout(tape.c_str());
    ASSERT_EQ(layout.rfind("D80 D80 D80 M ", 0), 0u) << layout;
    EXPECT_EQ("3922 Cannot relabel an ANSI/IBM labeled Volume.\n", first(relabel_line("Tape-0", "TAPE1", "TAPE2")));
    EXPECT_EQ("3921 Wrong volume mounted.\n", first(relabel_line("Tape-0", "OTHER", "TAPE2")));
    EXPECT_EQ(layout, vtape::layout(tape.c_str()));
    res->dev->close();
    remove(tape.c_str());
  }
}

}  // namespace
