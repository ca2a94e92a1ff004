// Label, relabel and the autochanger commands through the console port: the real Director and Storage daemon, a file device and a changer of file drives run by the test changer script.
#include "tests/dird/console_fixture.h"

namespace {

using namespace e2e;

class ConsoleLabel : public ConsoleE2e {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wyvorn-changer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    state_ = tmpl;
    mkdir((state_ + "/media").c_str(), 0700);
    // One file drive in a changer: the script copies a slot's volume file
    // into the drive's archive file on load and back on unload.
    sd_more_ = "Device {\n Name = Drive-0\n Media Type = CFile\n Device Type = File\n Archive Device = \"" + state_ +
               "/drive-archive\"\n LabelMedia = yes\n Random Access = yes\n AutomaticMount = yes\n"
               " RemovableMedia = yes\n AlwaysOpen = no\n Autochanger = yes\n Drive Index = 0\n"
               " Maximum Changer Wait = 10\n}\n"
               "Autochanger {\n Name = Changer\n Device = Drive-0\n Changer Device = /dev/null\n"
               " Changer Command = \"/bin/sh " WYVORN_SOURCE_DIR "/tests/fixtures/changer/changer.sh " + state_ +
               " %o %S %a %d\"\n}\n";
    ConsoleE2e::SetUp();
  }
  void TearDown() override {
    ConsoleE2e::TearDown();
    if (!HasFailure()) (void)system(("rm -rf '" + state_ + "'").c_str());
  }

  // The changer Storage, pools for it and for a full pool, a Job that waits
  // for a volume, and a console that may label only in the pool Tapes.
  std::string more() const {
    return "Storage {\n Name = Changer\n Address = 127.0.0.1\n SD Port = " + std::to_string(sd_port_) +
           "\n Password = \"sd-pw-71\"\n Device = Changer\n Media Type = CFile\n Autochanger = yes\n}\n"
           "Pool {\n Name = Tapes\n Pool Type = Backup\n Cleaning Prefix = \"CLN\"\n}\n"
           "Pool {\n Name = Small\n Pool Type = Backup\n Maximum Volumes = 1\n}\n"
           "Pool {\n Name = Empty\n Pool Type = Backup\n}\n"
           "Job {\n Name = WaitJob\n Type = Backup\n Level = Full\n Client = e2e-fd\n FileSet = Tree\n"
           " Storage = File\n Messages = Standard\n Pool = Empty\n}\n"
           "Console {\n Name = labeler\n Password = \"labeler-pw\"\n CommandACL = label, relabel, update\n"
           " StorageACL = File, Changer\n PoolACL = Tapes\n CatalogACL = *all*\n}\n";
  }

  void put_state(const std::string& file, const std::string& text) { write_file(state_ + "/" + file, text + "\n"); }

  // One Media column of a volume ("" when it has no record).
  std::string media(const std::string& volume, const std::string& column) {
    auto rows = query("SELECT " + column + " FROM Media WHERE VolumeName='" + volume + "'");
    return rows.size() == 1 ? rows[0][0] : "";
  }
  std::string num_vols(const std::string& pool) {
    auto rows = query("SELECT NumVols FROM Pool WHERE Name='" + pool + "'");
    return rows.size() == 1 ? rows[0][0] : "";
  }
  std::string storage_id(const std::string& name) {
    auto rows = query("SELECT StorageId FROM Storage WHERE Name='" + name + "'");
    return rows.size() == 1 ? rows[0][0] : "";
  }

  std::string state_;
};

struct Case {
  const char* console;
  std::vector<std::string> input;
  std::vector<std::string> shown;  // in this order
  std::vector<std::string> not_shown;
};

void check(const Case& c, const std::string& out) {
  size_t at = 0;
  for (const std::string& text : c.shown) {
    size_t found = out.find(text, at);
    EXPECT_NE(found, std::string::npos) << "missing, in order: " << text << "\n" << out;
    if (found != std::string::npos) at = found + text.size();
  }
  for (const std::string& text : c.not_shown) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
  // The Storage daemon's job messages (its changer steps) show as their text.
  EXPECT_EQ(out.find("Jmsg Job="), std::string::npos) << out;
}

TEST_F(ConsoleLabel, LabelAndRelabelOnAFileDevice) {
  std::string why;
  ASSERT_TRUE(start_director("", more(), {}, &why)) << why;
  const std::string sd = "Connecting to Storage daemon File at 127.0.0.1:" + std::to_string(sd_port_) + " ...\n";
  const std::vector<Case> cases = {
      // Automount on: the label is mounted at once (a file device is always mounted).
      {"", {"label storage=File volume=Vol-A pool=Full"},
       {sd, "Sending label command for Volume \"Vol-A\" Slot 0 ...\n", "3000 OK label. VolBytes=",
        "Catalog record for Volume \"Vol-A\", Slot 0  successfully created.\n", "Requesting to mount FileStorage ...\n",
        "3906 File device \"FileStorage\""},
       {"Do not forget"}},
      {"", {"automount off", "label File volume=Vol-B pool=Full"},
       {"Catalog record for Volume \"Vol-B\", Slot 0  successfully created.\n", "Do not forget to mount the drive!!!\n"},
       {"Requesting to mount"}},
      // A name that holds data or is not legal is asked again.
      {"", {"label storage=File volume=Vol-A pool=Full", "bad/name", "."},
       {"Media record for new Volume \"Vol-A\" already exists.\n", "Enter new Volume name: bad/name\n",
        "Illegal character \"/\" in a volume name.\n", "Enter new Volume name: .\n"},
       {"Sending label"}},
      // A pool at its Maximum Volumes gets no new volume, and no label is written.
      {"", {"label storage=File volume=Small-1 pool=Small"}, {"successfully created.\n"}, {}},
      {"", {"label storage=File volume=Small-2 pool=Small"}, {"Maximum pool Volumes=1 reached.\n"}, {"Sending label"}},
      // Relabel: only a Purged or Recycle volume, and only in an allowed pool.
      {"", {"relabel storage=File oldvolume=Vol-B volume=Vol-C pool=Full"},
       {"Volume \"Vol-B\" has VolStatus Append. It must be Purged or Recycled before relabeling.\n"}, {"Sending"}},
      {"labeler", {"relabel storage=File oldvolume=Vol-B volume=Vol-C pool=Tapes"}, {"No access to Pool \"Full\"\n"},
       {"Sending"}},
      {"labeler", {"relabel storage=File volume=Vol-A"}, {"No access to Pool \"Full\"\n"}, {"Sending"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input[0]);
    check(c, console(c.input, c.console));
  }
  EXPECT_EQ("1", media("Vol-A", "InChanger"));
  EXPECT_EQ(storage_id("File"), media("Vol-A", "StorageId"));
  EXPECT_EQ("Append", media("Vol-A", "VolStatus"));
  EXPECT_EQ("2", num_vols("Full"));
  EXPECT_EQ("1", num_vols("Small"));
  EXPECT_EQ("", media("Small-2", "MediaId"));
  struct stat st;
  EXPECT_EQ(0, stat((dir_ + "/volumes/Vol-A").c_str(), &st));
  EXPECT_NE(0, stat((dir_ + "/volumes/Small-2").c_str(), &st));
  // Once purged, Vol-B is relabelled to Vol-C: the old record goes, the
  // pool's count stays.
  query("UPDATE Media SET VolStatus='Purged' WHERE VolumeName='Vol-B'");
  check({"", {"relabel storage=File oldvolume=Vol-B volume=Vol-C pool=Full"},
         {"Sending relabel command from \"Vol-B\" to \"Vol-C\" ...\n", "3000 OK label. VolBytes=",
          "Catalog record for Volume \"Vol-C\", Slot 0  successfully created.\n", "Old volume \"Vol-B\" deleted from catalog.\n"},
         {"failed"}},
        console({"relabel storage=File oldvolume=Vol-B volume=Vol-C pool=Full"}));
  EXPECT_EQ("", media("Vol-B", "MediaId"));
  EXPECT_EQ("Append", media("Vol-C", "VolStatus"));
  EXPECT_EQ("2", num_vols("Full"));
}

TEST_F(ConsoleLabel, BarcodesAndSlotsOfAChanger) {
  std::string why;
  ASSERT_TRUE(start_director("", more(), {}, &why)) << why;
  // Four slot files, so the changer counts 4 slots, yet it lists slot 9 too.
  put_state("slot1", "TAPE-1");
  put_state("slot2", "TAPE-2");
  put_state("slot3", "TAPE-3");
  put_state("slot9", "TAPE-9");
  const std::string label = "label barcodes storage=Changer drive=0 pool=Tapes";
  check({"", {label + " slots=1-3", "yes"},
         {"3306 Issuing autochanger \"slots\" command.\n", "Device \"Changer\" has 4 slots.\n",
          "3306 Issuing autochanger \"list\" command.\n", "Slot 9 greater than max 4 ignored.\n",
          "The following Volumes will be labeled:\nSlot  Volume\n==============\n   1  TAPE-1\n   2  TAPE-2\n   3  TAPE-3\n",
          "Do you want to continue? (yes|no): yes\n",
          "Sending label command for Volume \"TAPE-1\" Slot 1 ...\n",
          "\ne2e-sd: 3304 Issuing autochanger \"load slot 1, drive 0\" command.\n", "3000 OK label. VolBytes=",
          "Catalog record for Volume \"TAPE-1\", Slot 1  successfully created.\n",
          "Catalog record for Volume \"TAPE-2\", Slot 2  successfully created.\n",
          "Catalog record for Volume \"TAPE-3\", Slot 3  successfully created.\n"},
         {"TAPE-9\n", "failed"}},
        console({label + " slots=1-3", "yes"}));
  const std::string changer = storage_id("Changer");
  for (const char* v : {"TAPE-1", "TAPE-2", "TAPE-3"}) {
    SCOPED_TRACE(v);
    EXPECT_EQ("1", media(v, "InChanger"));
    EXPECT_EQ(changer, media(v, "StorageId"));
    EXPECT_EQ("Tapes", query(std::string("SELECT Pool.Name FROM Media JOIN Pool ON Media.PoolId=Pool.PoolId "
                                         "WHERE VolumeName='") + v + "'")[0][0]);
  }
  EXPECT_EQ("3", media("TAPE-3", "Slot"));
  EXPECT_EQ("", media("TAPE-9", "MediaId"));
  EXPECT_EQ("3", num_vols("Tapes"));
  // Again: volumes that hold data are only recorded in their slot; a slot
  // list outside the changer stops the command.
  check({"", {label + " slots=1", "yes"}, {"Media record for Slot 1 Volume \"TAPE-1\" already exists.\n"}, {"Sending"}},
        console({label + " slots=1", "yes"}));
  for (const char* list : {"3-1", "0", "-2", "5", "1,x"}) {
    SCOPED_TRACE(list);
    check({"", {label + " slots=" + list}, {"has 4 slots.\n"}, {"will be labeled", "Sending"}},
          console({label + " slots=" + std::string(list)}));
  }

  // Two volumes on the File device: one of no Storage, in the changer by
  // its record, and one of the changer at a slot it does not have.
  check({"", {"label storage=File volume=Other-1 pool=Full"}, {"successfully created"}, {}},
        console({"label storage=File volume=Other-1 pool=Full"}));
  check({"", {"label storage=File volume=Lost-1 pool=Full"}, {"successfully created"}, {}},
        console({"label storage=File volume=Lost-1 pool=Full"}));
  query("UPDATE Media SET StorageId=0 WHERE VolumeName='Other-1'");
  query("UPDATE Media SET StorageId=" + changer + ", Slot=7 WHERE VolumeName='Lost-1'");
  // The tapes moved: TAPE-1 and TAPE-2 swapped, TAPE-3 left, an unknown
  // barcode is in slot 4.
  put_state("slot1", "TAPE-2");
  put_state("slot2", "TAPE-1");
  put_state("slot4", "NEW-4");
  unlink((state_ + "/slot3").c_str());
  check({"", {"update slots storage=Changer drive=0"},
         {"Device \"Changer\" has 4 slots.\n",
          "Catalog record for Volume \"TAPE-2\" updated to reference slot 1.\n",
          "Catalog record for Volume \"TAPE-1\" updated to reference slot 2.\n",
          "Volume \"NEW-4\" not found in catalog. Slot=4 InChanger set to zero.\n"},
         {"readlabel"}},
        console({"update slots storage=Changer drive=0"}));
  EXPECT_EQ("1", media("TAPE-2", "Slot"));
  EXPECT_EQ("2", media("TAPE-1", "Slot"));
  EXPECT_EQ("0", media("TAPE-3", "InChanger"));
  EXPECT_EQ("1", media("TAPE-1", "InChanger"));
  EXPECT_EQ("1", media("Other-1", "InChanger"));  // not this Storage's volume
  EXPECT_EQ("0", media("Lost-1", "InChanger"));   // in no slot of the changer
  check({"", {"update slots storage=Changer drive=0"},
         {"Catalog record for Volume \"TAPE-2\" is up to date.\n",
          "Catalog record for Volume \"TAPE-1\" is up to date.\n"}, {"updated"}},
        console({"update slots storage=Changer drive=0"}));

  // scan: the label in the slot counts, not the barcode. Slot 4 holds a
  // copy of TAPE-1 under a barcode no volume has.
  ASSERT_EQ(0, system(("cp '" + state_ + "/media/TAPE-1' '" + state_ + "/media/NEW-4'").c_str()));
  check({"", {"update slots scan storage=Changer drive=0 slots=2,4"},
         {"3001 Volume=TAPE-1 Slot=2\n", "Catalog record for Volume \"TAPE-1\" is up to date.\n",
          "3001 Volume=TAPE-1 Slot=4\n", "Catalog record for Volume \"TAPE-1\" updated to reference slot 4.\n"},
         {"NEW-4\" not found", "Slot=1\n"}},
        console({"update slots scan storage=Changer drive=0 slots=2,4"}));
  EXPECT_EQ("4", media("TAPE-1", "Slot"));
  EXPECT_EQ("1", media("TAPE-2", "Slot"));  // slot 1 was not selected

  // The device relays on the changer drive, closed after the scan: the
  // Storage daemon's own answers, and the changer moves the tapes.
  check({"", {"unmount storage=Changer drive=0"}, {"unload slot 4, drive 0", "3901 Device \"Drive-0\""}, {}},
        console({"unmount storage=Changer drive=0"}));
  check({"", {"mount storage=Changer drive=0 slot=1"},
         {"\ne2e-sd: 3304 Issuing autochanger \"load slot 1, drive 0\" command.\n", "3906 File device \"Drive-0\""}, {}},
        console({"mount storage=Changer drive=0 slot=1"}));
  EXPECT_EQ("1\n", read_file(state_ + "/drive0"));
  check({"", {"release storage=Changer drive=0"}, {"unload slot 1, drive 0", "3921 Device \"Drive-0\""}, {}},
        console({"release storage=Changer drive=0"}));
  EXPECT_EQ("0\n", read_file(state_ + "/drive0"));
  // Without a drive the changer's drive count is asked first: its one
  // drive needs no question.
  check({"", {"mount storage=Changer slot=2"},
         {"Connecting to Storage daemon Changer at ", "load slot 2, drive 0"}, {"Enter autochanger drive"}},
        console({"mount storage=Changer slot=2"}));
  EXPECT_EQ("2\n", read_file(state_ + "/drive0"));
}

TEST_F(ConsoleLabel, BackupWaitingForAVolumeGoesOnAfterLabel) {
  std::string why;
  ASSERT_TRUE(start_director("", more(), {}, &why)) << why;
  const std::string out = console({"run job=WaitJob yes"});
  const std::string jobid = queued_jobid(out);
  ASSERT_NE("", jobid) << out;
  ASSERT_TRUE(wait_for([&] { return read_file(w_ + "/dir.log").find("Cannot find any appendable volumes.") != std::string::npos; }, 30))
      << read_file(w_ + "/dir.log");
  // The label reaches the blocked device; its mount goes to the waiting
  // job, which counts as mounted.
  check({"", {"label storage=File volume=Wait-1 pool=Empty"},
         {"3000 OK label. VolBytes=", "successfully created.\n", "Requesting to mount FileStorage ...\n", "3003 Device "},
         {"Do not forget"}},
        console({"label storage=File volume=Wait-1 pool=Empty"}));
  ASSERT_TRUE(jobs_ended(60)) << read_file(w_ + "/dir.log");
  EXPECT_EQ("T", job_status(jobid)) << read_file(w_ + "/dir.log");
  EXPECT_NE("0", media("Wait-1", "VolJobs"));
}

}  // namespace
