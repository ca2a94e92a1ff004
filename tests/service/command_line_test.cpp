// The Windows command line: argument splitting and option words.
#include "service/command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const char* cmd) {
  SHELL_ARGS a;
  split_command_line(skip_stray_program_quote(cmd), "wyvorn-sd", &a);
  std::vector<std::string> out(a.argv, a.argv + a.argc);
  for (int i = a.argc; i < SHELL_MAX_ARGS; i++) EXPECT_EQ(a.argv[i], nullptr) << "entry " << i;
  return out;
}

TEST(CommandLine, SplitsIntoTheDaemonsArguments) {
  struct Case {
    const char* cmd;
    std::vector<std::string> args;  // after entry 0
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"-c C:\\wyvorn\\sd.conf", {"-c", "C:\\wyvorn\\sd.conf"}},
      // The first option word is the shell's own, not the daemon's.
      {"/debug -c sd.conf", {"-c", "sd.conf"}},
      {"  /service   -f  -c x.conf  ", {"-f", "-c", "x.conf"}},
      {"/run \"-c\" \"C:\\Program Files\\Wyvorn\\sd.conf\"", {"-c", "C:\\Program Files\\Wyvorn\\sd.conf"}},
      // A quoted word keeps its blanks and loses its quotes.
      {"\"C:\\My Configs\\sd.conf\"", {"C:\\My Configs\\sd.conf"}},
      {"-c \"a b\" -d 100", {"-c", "a b", "-d", "100"}},
      {"-c \"\"", {"-c", ""}},
      // A tab does not end an unquoted word; blanks and tabs between words are skipped.
      {"-c\tsd.conf -f", {"-c\tsd.conf", "-f"}},
      {"-f \t -v", {"-f", "-v"}},
      // An unterminated quote runs to the end.
      {"-c \"open ended", {"-c", "open ended"}},
      // Only the first option word is dropped.
      {"/debug /run x", {"/run", "x"}},
      // A program path quoted only at its end is not an argument.
      {"C:\\wyvorn\\wyvorn-sd.exe\" -c sd.conf", {"-c", "sd.conf"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = {"wyvorn-sd"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(split(c.cmd), want) << "command line [" << c.cmd << "]";
  }
}

TEST(CommandLine, TakesAtMostNinetyNineWords) {
  std::string cmd;
  for (int i = 1; i <= 130; i++) cmd += "w" + std::to_string(i) + " ";
  std::vector<std::string> args = split(cmd.c_str());
  ASSERT_EQ(args.size(), 100u);
  EXPECT_EQ(args[1], "w1");
  EXPECT_EQ(args[99], "w99");
  // Exactly 99 words, and the same with quotes: all of them, nothing past.
  cmd.clear();
  for (int i = 1; i <= 99; i++) cmd += "\"q " + std::to_string(i) + "\" ";
  args = split(cmd.c_str());
  ASSERT_EQ(args.size(), 100u);
  EXPECT_EQ(args[99], "q 99");
}

TEST(CommandLine, StrayQuoteOnlyWhenTheFirstWordEndsWithOne) {
  EXPECT_STREQ(skip_stray_program_quote("C:\\a\\b.exe\" /run"), " /run");
  EXPECT_STREQ(skip_stray_program_quote("C:\\a\\b.exe\""), "");
  EXPECT_STREQ(skip_stray_program_quote("\"quoted\" /run"), "\"quoted\" /run");
  EXPECT_STREQ(skip_stray_program_quote("/run \"x\""), "/run \"x\"");
  EXPECT_STREQ(skip_stray_program_quote(""), "");
}

TEST(CommandLine, OptionWords) {
  struct Case {
    const char* cmd;
    bool tray;
    ShellAction action;
    bool debug;
  } cases[] = {
      {"", true, ShellAction::RUN, false},
      {"-c sd.conf", true, ShellAction::RUN, false},
      {"/run", true, ShellAction::RUN, false},
      {"/RUNNING -c x", true, ShellAction::RUN, false},  // a longer word matches its option
      {"/debug", true, ShellAction::RUN, true},
      {"/DeBuG /service", true, ShellAction::SERVICE, true},
      {"  \t/Service", true, ShellAction::SERVICE, false},
      {"/install -c x", true, ShellAction::INSTALL, false},
      {"/REMOVE", true, ShellAction::REMOVE, false},
      {"/about", true, ShellAction::ABOUT, false},
      {"/status", true, ShellAction::STATUS, false},
      {"/kill", true, ShellAction::KILL, false},
      {"/help", true, ShellAction::HELP, false},
      {"/?", true, ShellAction::BAD, false},
      {"/frobnicate", true, ShellAction::BAD, false},
      {"/debug /nonsense", true, ShellAction::BAD, true},
      // The Director has no tray: its "/about" and "/status" are bad options.
      {"/about", false, ShellAction::BAD, false},
      {"/status", false, ShellAction::BAD, false},
      {"/kill", false, ShellAction::KILL, false},
      // The scan stops at the first word that is not an option.
      {"-c x /service", true, ShellAction::RUN, false},
  };
  for (const Case& c : cases) {
    SHELL_OPTIONS o = scan_options(c.cmd, c.tray);
    EXPECT_EQ(o.action, c.action) << "[" << c.cmd << "]";
    EXPECT_EQ(o.debug, c.debug) << "[" << c.cmd << "]";
  }
  EXPECT_STREQ(scan_options("/install -c sd.conf", true).rest, " -c sd.conf");
  EXPECT_STREQ(scan_options("/INSTALL", true).rest, "");
}

TEST(CommandLine, DebugAtTheEndIsNotReadPast) {
  // "/debug" is skipped with the character after it; at the very end of
  // the text there is none.
  std::unique_ptr<char[]> exact(new char[7]);
  memcpy(exact.get(), "/debug", 7);
  SHELL_OPTIONS o = scan_options(exact.get(), true);
  EXPECT_TRUE(o.debug);
  EXPECT_EQ(o.action, ShellAction::RUN);
}

}  // namespace
