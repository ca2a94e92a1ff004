// Query and sqlquery through the console port: prompts, answers escaped or refused, the query chosen by its place, too many prompts refused.
#include "tests/dird/console_catalog_fixture.h"

namespace {

using namespace e2e;

class ConsoleQuery : public ConsoleCatalog {};

// Ten prompts for the last query.
std::string ten_prompts() {
  std::string s = ":Ten prompts\n";
  for (int i = 1; i <= 10; i++) s += "*Prompt " + std::to_string(i) + ":\n";
  return s + "DELETE FROM Job;\n";
}

TEST_F(ConsoleQuery, PromptsAnswersAndHostileAnswers) {
  start_seeded();
  write_file(w_ + "/query.sql",
             "# canned queries\n"
             ":Jobs of a name\n"
             "*Enter Job name:\n"
             "SELECT JobId,Name FROM Job WHERE Name='%1'\n"
             "  OR Job='%1' ORDER BY JobId;\n"
             ":Job by id\n"
             "*Enter JobId:\n"
             "SELECT JobId, JobFiles FROM Job WHERE JobId=%1;\n"
             "!SELECT Name, JobBytes FROM Job WHERE JobId=%1\n"
             ":Missing prompt\n"
             "*First:\n*Second:\n"
             "SELECT JobId FROM Job WHERE JobId=%1%3 AND Name LIKE 'E2e%%'\n"
             ":Job by id\n"
             "SELECT count(*) AS Twin FROM Job;\n" +
                 ten_prompts());
  // One prompt used twice is asked once.
  std::string out = console({"query", "1", "Secret"});
  EXPECT_TRUE(has(out, "Available queries:\n")) << out;
  EXPECT_EQ(count(out, "Enter Job name: "), 1u) << out;
  EXPECT_TRUE(has(out, "| Secret")) << out;
  // A quote in an answer stays inside the text.
  out = console({"query", "1", "x' OR '1'='1"});
  EXPECT_FALSE(has(out, "| E2eJob")) << out;
  EXPECT_FALSE(has(out, "| Secret")) << out;
  // A number where no quotes surround it; the "!" statement one field per line.
  out = console({"query", "2", "2"});
  EXPECT_TRUE(has(out, " 22 |")) << out;
  EXPECT_TRUE(has(out, "JobBytes: 2200\n")) << out;
  // An answer outside quotes must be a number or a plain name.
  for (const char* hostile : {"1 OR 1=1", "1;DELETE FROM Job", "0 UNION SELECT Name FROM Client", "1--", "(1)"}) {
    out = console({"query", "2", hostile});
    EXPECT_TRUE(has(out, "it must be a number or a plain name.\n")) << hostile << "\n" << out;
    EXPECT_TRUE(has(out, "Query not run.\n")) << out;
    EXPECT_FALSE(has(out, " 11 |") || has(out, " 33 |")) << hostile << "\n" << out;
  }
  EXPECT_EQ(query("SELECT JobId FROM Job").size(), 3u);
  // A reference to a prompt the query lacks is left out; "%%" is "%".
  out = console({"query", "3", "1"});
  EXPECT_TRUE(has(out, "Warning prompt 3 missing.\n")) << out;
  EXPECT_FALSE(has(out, "Second:")) << out;
  EXPECT_TRUE(has(out, " 1 |")) << out;
  // More prompts than allowed: nothing runs.
  out = console({"query", "4"});
  EXPECT_TRUE(has(out, "Too many prompts in query, max is 9.\n")) << out;
  EXPECT_TRUE(has(out, "Query not run.\n")) << out;
  EXPECT_EQ(query("SELECT JobId FROM Job").size(), 3u);
  // A second query of an equal title is not offered apart; the one chosen
  // is the one at its place.
  EXPECT_EQ(count(out, ": Job by id\n"), 1u) << out;
  out = console({"query", "2", "3"});
  EXPECT_TRUE(has(out, " 33 |")) << out;
  EXPECT_FALSE(has(out, "Twin")) << out;

  // A title longer than any name is still found: the choice is its place.
  write_file(w_ + "/query.sql", ":Short\nSELECT 1 AS One;\n:" + std::string(600, 'T') +
                                    "\nSELECT count(*) AS LongOne FROM Job;\n");
  out = console({"query", "2"});
  EXPECT_TRUE(has(out, "LongOne")) << out;
  EXPECT_FALSE(has(out, "Could not find query.")) << out;
}

TEST_F(ConsoleQuery, SqlQueryJoinsLines) {
  start_seeded();
  std::string out = console({"sqlquery", "SELECT JobId,", "JobBytes FROM Job", "WHERE JobId=3;", "SELECT nonsense FROM;",
                             ""});
  EXPECT_TRUE(has(out, "Entering SQL query mode.\n")) << out;
  EXPECT_TRUE(has(out, "Add to SQL query: ")) << out;
  EXPECT_TRUE(has(out, " 3300 |")) << out;
  // A failing statement is echoed after the catalog's error.
  size_t failed = out.find("Query failed: ");
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_NE(out.find("\nSELECT nonsense FROM;\n", failed), std::string::npos) << out;
  EXPECT_TRUE(has(out, "End query mode.\n")) << out;
  out = console({"query"});
  EXPECT_FALSE(has(out, "Could not open")) << out;
  unlink((w_ + "/query.sql").c_str());
  out = console({"query"});
  EXPECT_TRUE(has(out, "Could not open " + w_ + "/query.sql: ERR=")) << out;
}

}  // namespace
