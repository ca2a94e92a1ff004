// Tests of command-template splitting and %-code substitution.
#include "lib/command_template.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <map>

#include "lib/bpipe.h"

namespace {

// Follows a command template on its way to an argument list: it is split into words with
// shell-like quoting, %-codes are replaced through a callback, and the result is run as a program.
// The split table exercises the first step alone, while the later tests go through build_command,
// or expand_text_codes for text that is not split. The last test runs real programs to show where
// the word boundaries end up.
struct SplitCase {
  const char* tmpl;
  std::vector<std::string> words;  // empty: the split must fail
};

TEST(CommandTemplate, SplitsLikeTheShell) {
  const SplitCase cases[] = {
      {"prog", {"prog"}},
      {"  prog \t a\nb  ", {"prog", "a", "b"}},
      {"prog 'a b' c", {"prog", "a b", "c"}},
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog 'it''s' x", {"prog", "its", "x"}},
      {"prog \"it's\"", {"prog", "it's"}},
      {"prog 'say \"hi\"'", {"prog", "say \"hi\""}},
      {"prog a\\ b", {"prog", "a b"}},
      {"prog \\'x\\'", {"prog", "'x'"}},
      {"prog \"a\\\"b\\\\c\"", {"prog", "a\"b\\c"}},
      {"prog \"keep\\n\\(this\\)\"", {"prog", "keep\\n\\(this\\)"}},
      {"prog '\\n'", {"prog", "\\n"}},
      {"prog \"\" ''", {"prog", "", ""}},
      {"prog ab\"c d\"'e f'", {"prog", "abc de f"}},
      {"prog \"a|b;c&d<e>f`g\" '|'", {"prog", "a|b;c&d<e>f`g", "|"}},
      {"prog a\\;b \\|", {"prog", "a;b", "|"}},
      {"prog a\\\nb", {"prog", "ab"}},
      {"sh -c 'echo %j > /tmp/x'", {"sh", "-c", "echo %j > /tmp/x"}},
      {"prog 'open", {}},
      {"prog \"open", {}},
      {"prog trailing\\", {}},
      {"prog | other", {}},
      {"prog; other", {}},
      {"prog > file", {}},
      {"prog < file", {}},
      {"prog &", {}},
      {"prog `id`", {}},
      {"", {}},
      {"   \t ", {}},
  };
  POOL_MEM err(PM_MESSAGE);
  for (const SplitCase& c : cases) {
    // The leftover word proves that a successful split replaces the contents of the vector instead
    // of adding to them.
    std::vector<std::string> words{"stale"};
    bool ok = split_command_template(c.tmpl, words, err.addr());
    if (c.words.empty()) {
      EXPECT_FALSE(ok) << c.tmpl;
      EXPECT_STRNE(err.c_str(), "") << c.tmpl;
    } else {
      EXPECT_TRUE(ok) << c.tmpl << ": " << err.c_str();
      EXPECT_EQ(words, c.words) << c.tmpl;
    }
  }
}

// The values for c and v hold blanks, quotes and shell operators, which the splitter would act on
// or refuse if codes were replaced before the split. The empty value for e must still leave a word
// behind.
const std::map<char, std::string> kCodes = {
    {'j', "Backup one.2026-12-21_20.00.00_01"},
    {'c', "evil; rm -rf / $(id) `id` | tee"},
    {'v', "it's \"quoted\" vol"},
    {'e', ""},
};

// Returning false means the code is unknown and its text stays, so %q comes out as %q. Returning
// true with an empty string is different: %e disappears, but its word remains as an empty
// argument.
bool lookup(char code, std::string& out) {
  auto it = kCodes.find(code);
  if (it == kCodes.end()) return false;
  out = it->second;
  return true;
}

// A doubled percent sign is used up as a pair, so %%j gives the text %j and not the job name, and
// a lone percent sign at the end of a word stays.
TEST(CommandTemplate, SubstitutesInsideWordsOnly) {
  struct Case {
    const char* tmpl;
    std::vector<std::string> argv;
  } cases[] = {
      {"mail -s \"Job %j\" root", {"mail", "-s", "Job Backup one.2026-12-21_20.00.00_01", "root"}},
      {"prog %c", {"prog", "evil; rm -rf / $(id) `id` | tee"}},
      {"prog '%v' x%vy", {"prog", "it's \"quoted\" vol", "xit's \"quoted\" voly"}},
      {"prog -f %e last", {"prog", "-f", "", "last"}},
      {"prog 100%% %", {"prog", "100%", "%"}},
      {"prog %%j %q %", {"prog", "%j", "%q", "%"}},
      {"sh -c 'echo %j'", {"sh", "-c", "echo Backup one.2026-12-21_20.00.00_01"}},
  };
  POOL_MEM err(PM_MESSAGE);
  for (const auto& c : cases) {
    std::vector<std::string> argv;
    ASSERT_TRUE(build_command(c.tmpl, lookup, argv, err.addr())) << c.tmpl << ": " << err.c_str();
    EXPECT_EQ(argv, c.argv) << c.tmpl;
  }
  std::vector<std::string> argv;
  // The word prog is complete before the open quote is found, yet no partial list may be handed
  // back.
  EXPECT_FALSE(build_command("prog '%j", lookup, argv, err.addr()));
  EXPECT_TRUE(argv.empty());
  // A default-constructed callback stands for no codes at all, so %j passes through unchanged.
  ASSERT_TRUE(build_command("prog %j", command_code_fn(), argv, err.addr()));
  EXPECT_EQ(argv, (std::vector<std::string>{"prog", "%j"}));
}

// The text form (messages, names, paths) reads the codes the same way but
// keeps quotes and blanks as written: nothing is split.
TEST(CommandTemplate, ExpandsCodesInAWholeText) {
  struct Case {
    const char* text;
    const char* out;
  } cases[] = {
      {"/var/%c '%j'.bsr", "/var/evil; rm -rf / $(id) `id` | tee 'Backup one.2026-12-21_20.00.00_01'.bsr"},
      {"100%% of %e;", "100% of ;"},
      {"%%j %q %", "%j %q %"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_text_codes(c.text, lookup), c.out) << c.text;
  EXPECT_EQ(expand_text_codes("a %j", command_code_fn()), "a %j");
}

// The program really gets one argument per template word, whatever the
// substituted text holds, and nothing of it reaches a shell.
TEST(CommandTemplate, SubstitutedValueCannotAddWordsOrRunCommands) {
  char dir[] = "/tmp/cmdtmplXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string marker = std::string(dir) + "/pwned";
  // Tries a command separator, a dollar substitution and backticks; if a shell ran one of them,
  // the marker file would appear.
  std::string hostile = "a b; touch " + marker + " $(touch " + marker + ") `touch " + marker + "`";
  auto subst = [&](char code, std::string& out) {
    if (code != 'c') return false;
    out = hostile;
    return true;
  };
  POOL_MEM err(PM_MESSAGE);
  std::vector<std::string> argv;
  // printf repeats its format for each further argument, so the output shows the word boundaries:
  // the bare and the quoted code must give exactly two bracketed lines, while a value split at its
  // blanks would give more.
  ASSERT_TRUE(build_command("printf '[%s]\\n' %c \"%c\"", subst, argv, err.addr()));
  POOL_MEM out(PM_MESSAGE);
  EXPECT_EQ(run_program_full_output_argv(argv, 10, out.addr()), 0);
  EXPECT_EQ(std::string(out.c_str()), "[" + hostile + "]\n[" + hostile + "]\n");
  EXPECT_NE(access(marker.c_str(), F_OK), 0);

  // An explicit shell is the administrator's choice and runs as written.
  ASSERT_TRUE(build_command("sh -c 'echo %j | tr a-z A-Z; exit 2'", lookup, argv, err.addr()));
  // A failing exit status does not discard the output: the status carries code 2 and the text is
  // still checked below.
  EXPECT_EQ(run_program_full_output_argv(argv, 10, out.addr()), b_errno_exit | 2);
  EXPECT_STREQ(out.c_str(), "BACKUP ONE.2026-12-21_20.00.00_01\n");
  rmdir(dir);
}

}  // namespace
