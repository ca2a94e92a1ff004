// Tests of the Director's directive tables, store routines and hooks.
#include <gtest/gtest.h>

#include <string>

#include "dird/dird_conf.h"
#include "dird/inc_conf.h"
#include "dird/run_conf.h"
#include "lib/address_conf.h"
#include "tests/lib/conf_test_util.h"

using conf_test::collect;
using conf_test::errors;
using conf_test::first_error;
using conf_test::parse_text;

namespace {

// Resources that every Job below refers to.
const char* kBase =
    "Catalog {\n name = cat\n dbname = wyvorn\n password = \"db secret\"\n}\n"
    "Client {\n name = c1\n address = 127.0.0.1\n password = \"pw\"\n catalog = cat\n}\n"
    "FileSet {\n name = fs\n}\n"
    "Messages {\n name = msgs\n}\n"
    "Storage {\n name = st\n address = localhost\n password = \"pw\"\n device = dev1\n"
    " media type = File\n}\n"
    "Pool {\n name = pool1\n pool type = Backup\n}\n";

// Puts the common resources first, so the text under test can refer to cat, c1, fs, msgs, st and
// pool1. It must not define a resource of the same type and name again, unless that refusal is
// what the test wants.
std::string with_base(const std::string& text) { return kBase + text; }

// Gives every test freshly set up directive tables and frees the parsed resources afterwards, so
// pointers obtained through res are valid only within one test.
class DirdConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_msg(nullptr, nullptr);  // reports to standard output, whatever an earlier test set
    // Has to come before the first parse of a test; a test that frees the resources midway calls
    // it again before parsing on.
    init_dird_config_tables();
  }
  void TearDown() override { free_config_resources(); }
  template <class T>
  static T* res(int type, const char* name) {
    // The cast is unchecked: the type code and T must belong together. JobDefs are read as JOB
    // too, with DIR_RES_JOBDEFS as the code.
    return (T*)GetResWithName(type, name);
  }
  // The collect callback receives the address of out and gathers the printed text there. A
  // negative type selects the short form, and a null resource is accepted, as ShortDumpForms
  // shows.
  static std::string dump(int type, RES* r) {
    std::string out;
    dird_dump_resource(type, r, collect, &out);
    return out;
  }
};

// Writes little more than the required directives, so the values read back are the ones the tables
// supply. A changed default alters how existing configuration files behave and must show up here.
TEST_F(DirdConfTest, DefaultsOfEveryKind) {
  ASSERT_TRUE(parse_text(with_base(
      "Director {\n name = d\n query file = /q\n working directory = /w\n pid directory = /p\n"
      " password = pw\n}\n"
      "Job {\n name = j\n type = backup\n messages = msgs\n pool = pool1\n client = c1\n"
      " fileset = fs\n}\n"
      "Counter {\n name = cnt\n}\n"
      "Console {\n name = con\n password = pw\n}\n")))
      << first_error();
  DIRECTOR* d = res<DIRECTOR>(DIR_RES_DIRECTOR, "d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->max_concurrent_jobs, 1u);
  EXPECT_EQ(d->fd_connect_timeout, 1800);
  EXPECT_EQ(d->sd_connect_timeout, 1800);
  EXPECT_TRUE(d->tls_verify_peer);
  EXPECT_FALSE(d->tls_enable);
  // No address or port is given, yet the list must hold a default entry to read the port from.
  EXPECT_EQ(get_first_port_host_order(d->addresses), 9101);

  CLIENT* c = res<CLIENT>(DIR_RES_CLIENT, "c1");
  EXPECT_EQ(c->fd_port, 9102u);
  // Retention times are in seconds: 5184000 is 60 days of 86400 seconds, the 15552000 below is 180
  // days, and the pool's 31536000 is 365 days.
  EXPECT_EQ(c->file_retention, 5184000);
  EXPECT_EQ(c->job_retention, 15552000);
  EXPECT_TRUE(c->autoprune);
  EXPECT_EQ(c->max_concurrent_jobs, 1u);
  // The reference is resolved to the catalog record itself, so the addresses are equal.
  EXPECT_EQ(c->catalog, res<CATALOG>(DIR_RES_CATALOG, "cat"));

  JOB* j = res<JOB>(DIR_RES_JOB, "j");
  EXPECT_EQ(j->JobType, 'B');
  // The level has no default; 0 means that none was given.
  EXPECT_EQ(j->JobLevel, 0);
  EXPECT_EQ(j->Priority, 10);
  EXPECT_EQ(j->replace, 'a');
  EXPECT_EQ(j->reschedule_interval, 1800);
  EXPECT_EQ(j->max_concurrent_jobs, 1u);
  EXPECT_TRUE(j->prefer_mounted_volumes);
  EXPECT_TRUE(j->write_part_after_job);
  EXPECT_TRUE(j->enabled);
  EXPECT_FALSE(j->spool_data);
  // Without a Storage directive the list is null rather than empty, so code that walks it must
  // test the pointer first.
  EXPECT_EQ(j->storage, nullptr);

  STORE* s = res<STORE>(DIR_RES_STORAGE, "st");
  EXPECT_EQ(s->sd_port, 9103u);
  EXPECT_EQ(s->max_concurrent_jobs, 1u);
  EXPECT_TRUE(s->enabled);
  EXPECT_FALSE(s->autochanger);

  POOL* p = res<POOL>(DIR_RES_POOL, "pool1");
  EXPECT_EQ(p->vol_retention, 31536000);
  EXPECT_TRUE(p->use_catalog);
  EXPECT_TRUE(p->catalog_files);
  EXPECT_TRUE(p->auto_prune);
  EXPECT_TRUE(p->recycle);
  EXPECT_FALSE(p->use_volume_once);

  COUNTER* cnt = res<COUNTER>(DIR_RES_COUNTER, "cnt");
  EXPECT_EQ(cnt->min_value, 0);
  // The largest signed 32-bit value, 2 to the power of 31 minus 1.
  EXPECT_EQ(cnt->max_value, 2147483647);

  EXPECT_TRUE(res<CONSOLE>(DIR_RES_CONSOLE, "con")->tls_verify_peer);
  EXPECT_TRUE(res<FILESET>(DIR_RES_FILESET, "fs")->enable_vss);
  EXPECT_FALSE(res<FILESET>(DIR_RES_FILESET, "fs")->ignore_fileset_changes);
  EXPECT_EQ(res<CATALOG>(DIR_RES_CATALOG, "cat")->multiple_connections, 0);
}

// Each row adds one faulty resource to the valid base and names a part of the expected message.
// The faults range from missing directives and unknown references to wrong keywords and duplicate
// names.
TEST_F(DirdConfTest, RequiredDirectivesAndBadReferencesFailTheParse) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"Client {\n name = c2\n password = pw\n catalog = cat\n}\n",
       "address item is required in client resource"},
      {"Storage {\n name = s2\n address = a\n password = pw\n media type = File\n}\n",
       "device item is required in storage resource"},
      {"Pool {\n name = p2\n}\n", "pooltype item is required in pool resource"},
      {"Catalog {\n name = c2\n}\n", "dbname item is required in catalog resource"},
      {"Director {\n name = d\n password = pw\n}\n", "queryfile item is required"},
      {"Console {\n name = con\n}\n", "password item is required in console resource"},
      // A reference that names no resource is refused in pass 2 and leaves
      // nothing behind that could pass a later required-directive test.
      {"Job {\n name = j\n type = backup\n messages = msgs\n pool = Nosuch\n client = c1\n"
       " fileset = fs\n}\n",
       "Could not find config Resource Nosuch"},
      {"Job {\n name = j\n type = backup\n storage = st, nosuch\n}\n",
       "Could not find config Resource \"nosuch\""},
      {"Job {\n name = j\n pool = pool1\n pool = pool1\n}\n",
       "Attempt to redefine resource \"pool\" referenced on line"},
      {"Job {\n name = j\n type = clone\n}\n", "Expected a Job Type keyword, got: clone"},
      {"Job {\n name = j\n level = Weekly\n}\n", "Expected a Job Level keyword, got: Weekly"},
      {"Job {\n name = j\n replace = sometimes\n}\n",
       "Expected a Restore replacement option, got: sometimes"},
      {"Job {\n name = j\n selection type = biggest\n}\n",
       "Expected a Migration Job Type keyword, got: biggest"},
      {"Client {\n name = c1\n address = a\n password = pw\n catalog = cat\n}\n",
       "Attempt to define second client resource named \"c1\" is not permitted."},
      {"Device {\n name = dev\n}\n", "may not be written"},
      {"Messages {\n name = m2\n syslog = info, bogus\n}\n", "message type: bogus not found"},
      {"Messages {\n name = m2\n file = /tmp/x info\n}\n", "expected an =, got: info"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parse_text(with_base(c.text))) << c.text;
    // Must stop the test when there is no error, because first_error is read further down.
    ASSERT_FALSE(errors().empty()) << c.text;
    // Exactly one report per fault: the parse must not go on and pile up errors that follow from
    // the first.
    EXPECT_EQ(errors().size(), 1u) << c.text;
    EXPECT_NE(first_error().find(c.message), std::string::npos)
        << c.text << " gave: " << first_error();
    // A failed parse leaves no resources behind, not even the valid client c1 of the base. The
    // next row depends on this, since the loop does no clean-up and a leftover c1 would count as a
    // duplicate.
    EXPECT_EQ(GetNextRes(DIR_RES_JOB, nullptr), nullptr);
    EXPECT_EQ(GetNextRes(DIR_RES_CLIENT, nullptr), nullptr);
  }
}

TEST_F(DirdConfTest, ListenAddressLines) {
  ASSERT_TRUE(parse_text(
      "Director {\n name = d\n query file = /q\n working directory = /w\n pid directory = /p\n"
      " password = pw\n DirAddress = 127.0.0.1\n DirPort = 9999\n}\n"))
      << first_error();
  DIRECTOR* d = res<DIRECTOR>(DIR_RES_DIRECTOR, "d");
  char buf[64];
  EXPECT_STREQ(get_first_address(d->addresses, buf, sizeof(buf)), "127.0.0.1");
  EXPECT_EQ(get_first_port_host_order(d->addresses), 9999);
}

TEST_F(DirdConfTest, JobDirectivesTestedOnlyForTheName) {
  // A Job's other required directives may come from its JobDefs; they are
  // tested after inheritance, at start-up.
  ASSERT_TRUE(parse_text(with_base(
      "JobDefs {\n name = defs\n type = backup\n pool = pool1\n}\n"
      "Job {\n name = j\n jobdefs = defs\n level = VolumeToCatalog\n}\n")))
      << first_error();
  JOB* j = res<JOB>(DIR_RES_JOB, "j");
  ASSERT_NE(j, nullptr);
  // The link to the JobDefs is resolved while parsing, but its values are not copied yet.
  EXPECT_EQ(j->jobdefs, res<JOB>(DIR_RES_JOBDEFS, "defs"));
  EXPECT_EQ(j->JobLevel, 'O');
  // Still null although defs names pool1, as the next line confirms: inheritance is a later step,
  // and code that runs straight after the parse cannot rely on it.
  EXPECT_EQ(j->pool, nullptr);
  EXPECT_EQ(res<JOB>(DIR_RES_JOBDEFS, "defs")->pool, res<POOL>(DIR_RES_POOL, "pool1"));
}

TEST_F(DirdConfTest, PeerPasswordsAreDigestsAndTheCatalogPasswordIsNeverShown) {
  ASSERT_TRUE(parse_text(with_base(""))) << first_error();
  CLIENT* c = res<CLIENT>(DIR_RES_CLIENT, "c1");
  EXPECT_STREQ(c->password, "8f455db12bc0344f63fdd22900915534");  // md5("pw")
  // Both resources were given the password pw, and equal passwords give equal digests, so the two
  // texts can be compared directly.
  EXPECT_STREQ(res<STORE>(DIR_RES_STORAGE, "st")->password, c->password);
  CATALOG* cat = res<CATALOG>(DIR_RES_CATALOG, "cat");
  // Unlike the peer passwords, the catalog password is kept as it was written, which is why the
  // dump must leave it out.
  EXPECT_STREQ(cat->db_password, "db secret");
  std::string shown = dump(DIR_RES_CATALOG, &cat->hdr) + dump(DIR_RES_CLIENT, &c->hdr);
  EXPECT_EQ(shown.find("db secret"), std::string::npos) << shown;
  // For the client even the digest must stay out of the dump, not just the password it was made
  // from.
  EXPECT_EQ(shown.find(c->password), std::string::npos) << shown;
}

// A device named by several storages must exist once. The base names dev1 in st, and st2 names
// dev1 again along with dev2, with spaces around the comma that must not become part of the names.
TEST_F(DirdConfTest, StoragesShareDeviceRecords) {
  ASSERT_TRUE(parse_text(with_base(
      "Storage {\n name = st2\n address = a\n password = pw\n device = dev1 , dev2\n"
      " media type = File\n}\n")))
      << first_error();
  STORE* s1 = res<STORE>(DIR_RES_STORAGE, "st");
  STORE* s2 = res<STORE>(DIR_RES_STORAGE, "st2");
  ASSERT_EQ(s1->device->size(), 1);
  ASSERT_EQ(s2->device->size(), 2);
  // Compares addresses: the second mention of dev1 finds the record made by the first.
  EXPECT_EQ(s1->device->get(0), s2->device->get(0));
  EXPECT_EQ(s2->device->get(1), GetResWithName(DIR_RES_DEVICE, "dev2"));
  int devices = 0;
  STORE_DEVICE* dev;
  // Three mentions of a device in the file make two records, dev1 and dev2.
  foreach_res(dev, DIR_RES_DEVICE) { devices++; }
  EXPECT_EQ(devices, 2);
}

// Scripts written as blocks and as one-line shortcuts end in the same list, in file order. The
// first half checks the fields that each form sets, the second half the refusal of faulty blocks.
TEST_F(DirdConfTest, RunScriptsFromBlocksAndShortcuts) {
  ASSERT_TRUE(parse_text(with_base(
      "Job {\n name = j\n type = backup\n"
      " RunScript {\n  command = \"/bin/a\"\n  runsonclient = no\n  runswhen = before\n }\n"
      " RunScript {\n  command = \"/bin/b\"\n  runs on failure = yes\n }\n"
      " RunScript {\n  command = \"/bin/c\"\n  target = c1\n  runswhen = always\n }\n"
      " Run Before Job = \"/bin/d\"\n"
      " Client Run After Job = \"/bin/e %c\"\n"
      " Run After Failed Job = \"/bin/f\"\n"
      "}\n")))
      << first_error();
  JOB* j = res<JOB>(DIR_RES_JOB, "j");
  ASSERT_NE(j->RunScripts, nullptr);
  // Three blocks and three shortcuts; the assertion also keeps the indexed loop below within the
  // list.
  ASSERT_EQ(j->RunScripts->size(), 6);
  struct Want {
    const char* command;
    const char* target;
    int when;
    bool on_success, on_failure, abort_on_error, client_short_form;
  };
  // The rows show the defaults: /bin/b names neither target nor time and gets %c and After, and
  // its failure flag leaves on_success set. The shortcuts differ from blocks: /bin/d aborts on
  // error while the equivalent block /bin/a does not, and the failed-job form of /bin/f clears
  // on_success.
  const Want want[] = {
      {"/bin/a", "", SCRIPT_Before, true, false, false, false},
      {"/bin/b", "%c", SCRIPT_After, true, true, false, false},
      {"/bin/c", "c1", SCRIPT_Any, true, false, false, false},
      {"/bin/d", "", SCRIPT_Before, true, false, true, false},
      {"/bin/e %c", "%c", SCRIPT_After, true, false, false, true},
      {"/bin/f", "", SCRIPT_After, false, true, false, false},
  };
  for (int i = 0; i < 6; i++) {
    RUNSCRIPT* s = (RUNSCRIPT*)j->RunScripts->get(i);
    EXPECT_STREQ(s->command, want[i].command) << i;
    EXPECT_STREQ(s->target, want[i].target) << i;
    EXPECT_EQ(s->when, want[i].when) << i;
    EXPECT_EQ(s->on_success, want[i].on_success) << i;
    EXPECT_EQ(s->on_failure, want[i].on_failure) << i;
    EXPECT_EQ(s->abort_on_error, want[i].abort_on_error) << i;
    EXPECT_EQ(s->client_short_form, want[i].client_short_form) << i;
  }

  struct Bad {
    const char* block;
    const char* message;
  };
  const Bad bad[] = {
      {" RunScript {\n  target = c1\n }\n", "command item is required in runscript resource"},
      {" RunScript {\n  command = x\n  target = nosuch\n }\n", "Could not find config Resource nosuch"},
      {" RunScript {\n  command = x\n  runswhen = later\n }\n", "Before, After or Always"},
      {" RunScript {\n  command = x\n  color = red\n }\n", "Keyword color not permitted"},
      {" RunScript = x\n", "Expecting open brace"},
  };
  // The block is wrapped in a Job that has nothing but a name, which is enough for the parser, so
  // the refusal comes from the block.
  for (const Bad& b : bad) {
    EXPECT_FALSE(parse_text(with_base(std::string("Job {\n name = j\n") + b.block + "}\n")))
        << b.block;
    EXPECT_NE(first_error().find(b.message), std::string::npos) << b.block << ": " << first_error();
  }
}

TEST_F(DirdConfTest, ConsoleAccessListsAndRunLines) {
  ASSERT_TRUE(parse_text(with_base(
      "Console {\n name = con\n password = pw\n JobACL = a, \"b c\", d\n JobACL = e\n"
      " CommandACL = status\n}\n"
      "Job {\n name = j\n type = admin\n run = \"job2 level=Full\"\n run = job3\n}\n")))
      << first_error();
  CONSOLE* con = res<CONSOLE>(DIR_RES_CONSOLE, "con");
  ASSERT_NE(con->acl_lists[ACL_JOB], nullptr);
  // Three names from the first JobACL line and one from the second: a repeated directive extends
  // the list instead of replacing it.
  ASSERT_EQ(con->acl_lists[ACL_JOB]->size(), 4);
  // Quotes keep the space within a name, so "b c" is one entry.
  EXPECT_STREQ((char*)con->acl_lists[ACL_JOB]->get(1), "b c");
  EXPECT_STREQ((char*)con->acl_lists[ACL_JOB]->get(3), "e");
  EXPECT_EQ(con->acl_lists[ACL_COMMAND]->size(), 1);
  // A list that was never given stays null, which differs from an empty list.
  EXPECT_EQ(con->acl_lists[ACL_CLIENT], nullptr);
  JOB* j = res<JOB>(DIR_RES_JOB, "j");
  // Repeated run lines add up as well, and each keeps its whole text, arguments included.
  ASSERT_EQ(j->run_cmds->size(), 2);
  EXPECT_STREQ((char*)j->run_cmds->get(0), "job2 level=Full");
}

// Checks the letter stored for each type word. The words are written with and without a capital,
// so both spellings must be understood.
TEST_F(DirdConfTest, JobTypeWords) {
  const struct {
    const char* word;
    int type;
  } cases[] = {{"backup", 'B'}, {"Admin", 'D'},   {"verify", 'V'}, {"restore", 'R'},
               {"Migrate", 'g'}, {"Copy", 'C'},   {"archive", 'A'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    ASSERT_TRUE(parse_text(with_base(std::string("Job {\n name = j\n type = ") + c.word + "\n}\n")))
        << first_error();
    EXPECT_EQ(res<JOB>(DIR_RES_JOB, "j")->JobType, c.type);
    // The successful parse leaves its resources in place, so without this the base and the Job j
    // would be refused as duplicates in the next round.
    free_config_resources();
    init_dird_config_tables();
  }
}

TEST_F(DirdConfTest, LevelNames) {
  EXPECT_STREQ(level_to_str('F'), "Full");
  EXPECT_STREQ(level_to_str('d'), "DiskToCatalog");
  // A blank level comes back as a single space, without the character code that unlisted letters
  // get.
  EXPECT_STREQ(level_to_str(' '), " ");
  // Both calls are made before either text is compared, so one shared buffer would fail the test
  // by showing the text of y twice. The number in the result is the character code, 120 for x.
  const char* x = level_to_str('x');
  const char* y = level_to_str('y');
  // Each unlisted letter has a text of its own that a later call keeps.
  EXPECT_STREQ(x, "x (120)");
  EXPECT_STREQ(y, "y (121)");
}

TEST_F(DirdConfTest, ShortDumpForms) {
  ASSERT_TRUE(parse_text(with_base(
      "Schedule {\n name = empty\n}\n"
      "Counter {\n name = plain\n minimum = -5\n maximum = 9\n}\n"
      "Counter {\n name = wrapped\n wrap counter = plain\n catalog = cat\n}\n")))
      << first_error();
  EXPECT_EQ(dump(-DIR_RES_SCHEDULE, GetResWithName(DIR_RES_SCHEDULE, "empty")),
            "Schedule: name=empty\n");
  EXPECT_EQ(dump(-DIR_RES_COUNTER, GetResWithName(DIR_RES_COUNTER, "plain")),
            "Counter: name=plain min=-5 max=9\n");
  // The short form still prints the catalog the counter refers to, indented below it. Strings that
  // were not set appear as *None*, and the limits are the counter defaults.
  EXPECT_EQ(dump(-DIR_RES_COUNTER, GetResWithName(DIR_RES_COUNTER, "wrapped")),
            "Counter: name=wrapped min=0 max=2147483647 cur=0 wrapcntr=plain\n"
            "  --> Catalog: name=cat address=*None* DBport=0 db_name=wyvorn\n"
            "      db_user=*None* MutliDBConn=0\n");
  EXPECT_EQ(dump(DIR_RES_CONSOLE, nullptr), "No console resource defined\n");
}

}  // namespace

namespace {

// The types a destination of `msgs` takes, as "1 2 3"; "-" when there is no
// destination of that kind and where text.
std::string dest_types(MSGS* msgs, int code, const char* where, const char** cmd = nullptr) {
  // Returns at the first entry that matches kind and target, so two lines for the same target must
  // have been merged into one entry for all their types to be seen.
  for (DEST* d = msgs->dest_chain; d; d = d->next) {
    if (d->dest_code != code) continue;
    // Skips the entry when one side has a target and the other has none, so the strcmp below never
    // receives a null pointer.
    if ((where == nullptr) != (d->where == nullptr)) continue;
    if (where && strcmp(where, d->where) != 0) continue;
    // Written only on a match; otherwise the caller's variable keeps its earlier value.
    if (cmd) *cmd = d->mail_cmd;
    std::string out;
    for (int t = 1; t <= MSG_MAX; t++) {
      // The types are kept as bits, eight to a byte: type 10 is bit 2 of byte 1, because 10 / 8 is
      // 1 and 10 % 8 is 2.
      if (d->msg_types[t / 8] & (1 << (t % 8))) {
        if (!out.empty()) out += ' ';
        out += std::to_string(t);
      }
    }
    return out;
  }
  // Differs from the empty string, which stands for a destination that exists but takes no types.
  return "-";
}

// The order of the lines matters: a destination takes the command that is in force when its line
// is read, so mailcommand and operatorcommand are placed deliberately between the destinations.
TEST_F(DirdConfTest, MessagesDestinations) {
  ASSERT_TRUE(parse_text(
      "Messages {\n name = m\n"
      " mail = early@example.com = error\n"
      " mailcommand = \"/usr/sbin/sendmail -t\"\n"
      " mail = a, b = all, !skipped\n"
      " console = all , !all\n"
      " syslog = info\n"
      " director = d1 = warning\n"
      " operatorcommand = \"/bin/op %r\"\n"
      " operator = op@example.com = mount\n"
      " append = \"/tmp/x.log\" = Fatal, ERROR\n"
      " append = \"/tmp/x.log\" = info\n"
      "}\n"))
      << first_error();
  MSGS* m = (MSGS*)GetResWithName(DIR_RES_MESSAGES, "m");
  ASSERT_NE(m, nullptr);
  // Starts as a non-null text, so that the null found after the first lookup must have come from
  // the destination.
  const char* cmd = "unset";
  // A mail destination named before "mailcommand" gets no command.
  EXPECT_EQ(dest_types(m, DEST_MAIL, "early@example.com", &cmd), "4");
  EXPECT_EQ(cmd, nullptr);
  // The addresses a and b become one target joined by a space. All the types are set and then
  // !skipped removes one, which leaves the gap at 9.
  EXPECT_EQ(dest_types(m, DEST_MAIL, "a b", &cmd), "1 2 3 4 5 6 7 8 10 11 12 13 14 15 16");
  EXPECT_STREQ(cmd, "/usr/sbin/sendmail -t");
  // Here !all takes away everything that all had set, but the destination itself remains, hence
  // the empty string and not a dash.
  EXPECT_EQ(dest_types(m, DEST_CONSOLE, nullptr), "");
  EXPECT_EQ(dest_types(m, DEST_SYSLOG, nullptr), "6");
  EXPECT_EQ(dest_types(m, DEST_DIRECTOR, "d1", &cmd), "5");
  // A director destination also records the mail command in force, although it is not a mail line.
  EXPECT_STREQ(cmd, "/usr/sbin/sendmail -t");
  EXPECT_EQ(dest_types(m, DEST_OPERATOR, "op@example.com", &cmd), "10");
  EXPECT_STREQ(cmd, "/bin/op %r");
  // Two lines name the same file: the first gives types 3 and 4, the second adds 6, and both end
  // in one entry.
  EXPECT_EQ(dest_types(m, DEST_APPEND, "/tmp/x.log"), "3 4 6");
  EXPECT_EQ(dump(-DIR_RES_MESSAGES, &m->hdr),
            "Messages: name=m\n      mailcmd=/usr/sbin/sendmail -t\n      opcmd=/bin/op %r\n");
}

// Without a handler of its own the parse reports through the lexer's default
// handler, whose message names the file, the line and the column.
TEST_F(DirdConfTest, DefaultReportNamesFileLineAndColumn) {
  conf_test::TempDir dir;
  std::string file = dir.write("bad.conf", "Pool {\n name = p\n pool type = Backup\n recycle = perhaps\n}\n");
  // Both output streams are captured and joined, so the test does not depend on which one the
  // handler writes to.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  bool ok = parse_config(file.c_str(), nullptr, M_ERROR);
  std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("Expect YES, NO, TRUE, or FALSE, got: perhaps"), std::string::npos) << out;
  EXPECT_NE(out.find("line 4, col"), std::string::npos) << out;
  EXPECT_NE(out.find(file), std::string::npos) << out;
  // The valid lines before the fault do not count: the pool p must not be left behind half read.
  EXPECT_EQ(GetNextRes(DIR_RES_POOL, nullptr), nullptr);
}

}  // namespace

namespace {

// A fault on a password line is reported without the line's text.
TEST_F(DirdConfTest, ErrorsOnPasswordLinesDoNotShowThem) {
  const char* texts[] = {
      "Catalog {\n name = c\n dbname = d\n password = \"sEcReT1\n}\n",
      "Client {\n name = c\n address = a\n password = \"sEcReT1\n}\n",
  };
  for (const char* text : texts) {
    conf_test::TempDir dir;
    std::string file = dir.write("pw.conf", text);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parse_config(file.c_str(), nullptr, M_ERROR));
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    // The report must still say where the fault is; what it leaves out is the text of the line.
    EXPECT_NE(out.find("line 4"), std::string::npos) << out;
    EXPECT_EQ(out.find("sEcReT1"), std::string::npos) << out;
  }
}

}  // namespace
