// Tests of the Storage daemon's directive tables and hooks.
#include <gtest/gtest.h>

#include <string>

#include "lib/address_conf.h"
#include "stored/stored_conf.h"
#include "tests/lib/conf_test_util.h"

using conf_test::collect;
using conf_test::first_error;
using conf_test::parse_text;

namespace {

// The smallest Storage resource these tests parse. A test puts it in front of its own text, so
// that text holds only the resources under test.
const char* kStorage =
    "Storage {\n name = sd\n working directory = /tmp\n pid directory = /tmp\n}\n";

// The tables are set up before each test and the parsed resources are freed after it, so tests can
// reuse names such as d1 without meeting the refusal of duplicates. A resource pointer taken in a
// test is good only until TearDown.
class StoredConfTest : public ::testing::Test {
 protected:
  void SetUp() override { init_stored_config_tables(); }
  void TearDown() override { free_config_resources(); }
  static DEVRES* device(const char* name) { return (DEVRES*)GetResWithName(SD_RES_DEVICE, name); }
  // The sign of the type matters: a negative one dumps only the given resource, a positive one
  // goes on to those chained after it. The collect callback gathers the text into out, which it
  // reaches through the last argument.
  static std::string dump(int type, RES* r) {
    std::string out;
    stored_dump_resource(type, r, collect, &out);
    return out;
  }
};

TEST_F(StoredConfTest, DefaultsOfEveryKind) {
  ASSERT_TRUE(parse_text(std::string(kStorage) +
                         "Director {\n name = dir\n password = \"pw\"\n}\n"
                         "Device {\n name = d1\n media type = File\n archive device = /tmp/v\n}\n"))
      << first_error();
  STORAGE_RES* s = (STORAGE_RES*)GetResWithName(SD_RES_STORAGE, "sd");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->max_concurrent_jobs, 10u);
  EXPECT_EQ(s->client_connect_wait, 1800u);
  EXPECT_EQ(s->heartbeat_interval, 0u);
  EXPECT_EQ(s->tls_verify_peer, 1u);
  // The Storage text gives no address, so this port can only come from an address list filled in
  // by default.
  EXPECT_EQ(get_first_port_host_order(s->sd_addresses), 9103);
  DIRECTOR_RES* d = (DIRECTOR_RES*)GetResWithName(SD_RES_DIRECTOR, "dir");
  EXPECT_EQ(d->monitor, 0u);
  EXPECT_EQ(d->tls_verify_peer, 1u);
  EXPECT_STREQ(d->password, "8f455db12bc0344f63fdd22900915534");  // md5("pw")

  DEVRES* dev = device("d1");
  // The whole mask is compared, not single bits, so a capability newly added to the defaults fails
  // here just as a lost one does.
  EXPECT_EQ(dev->capabilities, CAP_EOF | CAP_BSR | CAP_BSF | CAP_FSR | CAP_FSF | CAP_EOM |
                                   CAP_REM | CAP_ALWAYSOPEN | CAP_FASTFSF | CAP_BLOCKPOSITIONING |
                                   CAP_USEMTIOCGET);
  EXPECT_EQ(dev->autoselect, 1u);
  EXPECT_EQ(dev->max_changer_wait, 300u);
  EXPECT_EQ(dev->max_open_wait, 300u);
  EXPECT_EQ(dev->max_rewind_wait, 300u);
  EXPECT_EQ(dev->max_open_volumes, 1u);
  EXPECT_EQ(dev->max_file_size, 1000000000u);
  // Without a Device Type directive the parse leaves the type at 0; it does not work one out from
  // the archive device.
  EXPECT_EQ(dev->device_type, 0);
  EXPECT_EQ(dev->changer, nullptr);
}

TEST_F(StoredConfTest, DeviceDirectives) {
  ASSERT_TRUE(parse_text(std::string(kStorage) +
                         "Device {\n name = d1\n media type = LTO\n archive device = /dev/nst0\n"
                         " device type = Tape\n random access = yes\n removable media = no\n"
                         " two eof = yes\n label type = IBM\n maximum volume size = 2 GB\n"
                         " maximum block size = 64512\n spool directory = /tmp/spool\n}\n"
                         "Device {\n name = d2\n media type = File\n archive device = /tmp/v\n"
                         " device type = fifo\n}\n"))
      << first_error();
  DEVRES* d1 = device("d1");
  EXPECT_EQ(d1->device_type, DEV_TYPE_TAPE);
  // The yes/no directives edit the default mask. Random access and two eof are off by default, so
  // yes must set their bits; removable media is on by default, so no must clear CAP_REM and leave
  // the rest.
  EXPECT_TRUE(d1->capabilities & CAP_RACCESS);
  EXPECT_FALSE(d1->capabilities & CAP_REM);
  EXPECT_TRUE(d1->capabilities & CAP_TWOEOF);
  EXPECT_EQ(d1->label_type, 2);
  // The size suffix is decimal and may follow a space: 2 GB is 2 * 1000000000 = 2000000000, not 2
  // * 2^30 = 2147483648.
  EXPECT_EQ(d1->max_volume_size, 2000000000u);
  EXPECT_EQ(d1->max_block_size, 64512u);
  EXPECT_STREQ(d1->spool_directory, "/tmp/spool");
  EXPECT_EQ(device("d2")->device_type, DEV_TYPE_FIFO);
}

TEST_F(StoredConfTest, FaultsStopTheParse) {
  struct Case {
    const char* text;
    // Part of the expected error text; the match is a substring search, so the parser may add
    // other details around it.
    const char* message;
  };
  const Case cases[] = {
      {"Device {\n name = d1\n media type = File\n archive device = /v\n device type = disk\n}\n",
       "Expected a Device Type keyword, got: disk"},
      {"Device {\n name = d1\n media type = File\n}\n",
       "\"archivedevice\" item is required in \"device\" resource, but not found."},
      {"Device {\n name = d1\n media type = File\n archive device = /v\n}\n"
       "Device {\n name = d1\n media type = File\n archive device = /w\n}\n",
       "Attempt to define second \"device\" resource named \"d1\" is not permitted."},
      {"Storage {\n name = sd2\n pid directory = /tmp\n}\n",
       "\"workingdirectory\" item is required in \"storage\" resource"},
      {"Autochanger {\n name = ch\n device = nosuch\n changer device = /dev/sg0\n"
       " changer command = \"/bin/mtx\"\n}\n",
       "Could not find config Resource \"nosuch\""},
      {"Autochanger {\n name = ch\n changer device = /dev/sg0\n changer command = x\n}\n",
       "\"device\" item is required in \"autochanger\" resource"},
      // Every resource needs a name, Messages included.
      {"Messages {\n stdout = all\n}\n", "Name not specified for resource"},
      {"Storage {\n name = sd2\n working directory = /tmp\n pid directory = /tmp\n"
       " messages = nosuch\n}\n",
       "Could not find config Resource nosuch"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parse_text(c.text)) << c.text;
    // Only the first recorded error is compared, so follow-on errors do not matter. The texts
    // leave out kStorage, and the expected fault must still be the one reported first.
    EXPECT_NE(first_error().find(c.message), std::string::npos) << c.text << ": " << first_error();
    // A failed parse must leave no Device behind, not even the complete first d1 of the duplicate
    // case. The next cases rely on this too, since they define d1 again with no cleanup in
    // between.
    EXPECT_EQ(GetNextRes(SD_RES_DEVICE, nullptr), nullptr) << c.text;
  }
}

// Names need to be unique only within one resource type, so a Director and a Device may both be
// d1. The device list of the Autochanger must then find the Device, not the Director.
TEST_F(StoredConfTest, SameNameUnderTwoKindsAndAutochangerMembers) {
  ASSERT_TRUE(parse_text(std::string(kStorage) +
                         "Director {\n name = d1\n password = pw\n}\n"
                         "Device {\n name = d1\n media type = File\n archive device = /v\n}\n"
                         "Device {\n name = d2\n media type = File\n archive device = /w\n}\n"
                         "Device {\n name = d3\n media type = File\n archive device = /x\n}\n"
                         "Autochanger {\n name = ch\n device = d1, d2\n changer device = /dev/sg0\n"
                         " changer command = \"/bin/mtx %c %o\"\n}\n"))
      << first_error();
  AUTOCHANGER_RES* ch = (AUTOCHANGER_RES*)GetResWithName(SD_RES_AUTOCHANGER, "ch");
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(ch->device->size(), 2);
  // Parsing the Autochanger also sets a link back from each device it lists; d3 is not listed, so
  // its link stays null.
  EXPECT_EQ(device("d1")->changer, ch);
  EXPECT_EQ(device("d2")->changer, ch);
  EXPECT_EQ(device("d3")->changer, nullptr);
  // The heading prints the type as passed, minus sign included, and the members follow in the
  // order of the device directive.
  EXPECT_EQ(dump(-SD_RES_AUTOCHANGER, &ch->hdr),
            "dump_resource type=-3005\n"
            "Changer: name=ch Changer_devname=/dev/sg0\n      Changer_cmd=/bin/mtx %c %o\n"
            "   --->Device: name=d1\n   --->Device: name=d2\n\n");
}

TEST_F(StoredConfTest, DumpOneDeviceOrTheChain) {
  ASSERT_TRUE(parse_text(std::string(kStorage) +
                         "Device {\n name = d1\n media type = File\n archive device = /v\n"
                         " hardware end of medium = no\n backward space record = no\n"
                         " backward space file = no\n forward space record = no\n"
                         " forward space file = no\n removable media = no\n always open = no\n"
                         " label media = yes\n}\n"
                         "Device {\n name = d2\n media type = File\n archive device = /w\n}\n"))
      << first_error();
  RES* d1 = GetResWithName(SD_RES_DEVICE, "d1");
  // The directives above switch off seven default capabilities and add CAP_LABEL. CAP_FASTFSF,
  // CAP_BLOCKPOSITIONING and CAP_USEMTIOCGET are defaults that no directive here mentions, and the
  // dump does not print them. An unset string shows as *None*.
  const std::string one =
      "dump_resource type=-3003\n"
      "Device: name=d1 MediaType=File Device=/v LabelType=0\n"
      "        rew_wait=300 min_bs=0 max_bs=0 chgr_wait=300\n"
      "        max_jobs=0 max_files=0 max_size=0\n"
      "        max_file_size=1000000000 capacity=0\n"
      "        spool_directory=*None*\n"
      "        max_spool_size=0 max_job_spool_size=0\n"
      "        CAP_EOF CAP_LABEL \n";
  EXPECT_EQ(dump(-SD_RES_DEVICE, d1), one);
  std::string chain = dump(SD_RES_DEVICE, d1);
  EXPECT_NE(chain.find("Device: name=d2"), std::string::npos);
  // The first and last match are at the same place, so d2 is dumped exactly once.
  EXPECT_EQ(chain.find("Device: name=d2"), chain.rfind("Device: name=d2"));
  // A null resource gives a warning with the type's name and number instead of a dump, which is
  // what a caller gets for a type with nothing configured.
  EXPECT_EQ(dump(SD_RES_AUTOCHANGER, nullptr),
            "Warning: no \"autochanger\" resource (3005) defined.\n");
}

}  // namespace

namespace {

// At start-up the daemons pass no handler and the exit type: the first fault
// ends the process with one message and a non-zero code.
TEST(StoredConfStartup, FirstFaultEndsTheDaemon) {
  // This test does not use the fixture, so it has to set up the tables itself.
  init_stored_config_tables();
  conf_test::TempDir dir;
  // Media type and archive device are missing as well, but required items are checked at the end
  // of a resource, so the bad device type is met first.
  std::string file = dir.write("sd.conf", "Device {\n name = d\n device type = disk\n}\n");
  // The message goes to standard output (the daemon's messages); the exit
  // code is what a start-up script sees.
  EXPECT_EXIT(parse_config(file.c_str(), nullptr, M_ERROR_TERM), testing::ExitedWithCode(1), "");
}

}  // namespace
