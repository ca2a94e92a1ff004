// Lexer: token kinds, keyword joining, quoting, includes, value requests and
// error reports with file, line and column.
#include "lib/lex.h"

#include "lib/message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A copy of the position at the moment of the error; the lexer's own fields move on as reading
// continues.
struct Reported {
  std::string text;
  std::string fname;
  int line_no;
  int col_no;
};

// Collects every error into the vector the lexer's caller_ctx points at.
void record_error(const char* file, int line, LEX* lc, const char* msg, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, msg);
  vsnprintf(buf, sizeof buf, msg, ap);
  va_end(ap);
  // caller_ctx must be set before the first token is read, since any error goes straight through
  // this pointer.
  auto* out = static_cast<std::vector<Reported>*>(lc->caller_ctx);
  out->push_back({buf, lc->fname, lc->line_no, lc->col_no});
}

// Gives each test its own temporary directory, at most one open lexer and a list of the errors
// reported so far.
class LexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lex_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Also closes the lexer of a test that an ASSERT ended early. Loops store the result of
    // lex_close_file in lc_, so that the same lexer is not closed twice.
    if (lc_ != nullptr) {
      lex_close_file(lc_);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // Binary mode keeps carriage returns and the byte-order mark as given. The temporary stream is
    // closed at the end of the statement, so the file is complete when the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Reuses main.conf and overwrites lc_, so the previous lexer must be closed before the next
  // call. The options are set after opening but before the first token is read.
  LEX* open(const std::string& text, int options = 0) {
    std::string path = write("main.conf", text);
    lc_ = lex_open_file(nullptr, path.c_str(), record_error);
    EXPECT_NE(lc_, nullptr);
    lc_->caller_ctx = &errors_;
    lc_->options = options;
    return lc_;
  }
  // Every token of the file read with T_ANY, as "KIND:text" (text only for words).
  std::vector<std::string> all_tokens() {
    std::vector<std::string> out;
    // The limit keeps a lexer that never reports the end of the file from hanging the test; the
    // token list then lacks its T_END_OF_FILE and the comparison fails.
    for (int guard = 0; guard < 1000; guard++) {
      int t = lex_get_token(lc_, T_ANY);
      std::string s = lex_tok_to_str(t);
      if (t == T_NUMERAL || t == T_IDENT || t == T_BARE_STRING || t == T_QUOTED_TEXT) {
        // The text is copied because lc_->str is reused for later tokens. A failed token is listed
        // by its kind alone.
        s += ":" + std::string(lc_->str);
      }
      out.push_back(s);
      if (t == T_END_OF_FILE) {
        break;
      }
    }
    return out;
  }

  std::string dir_;
  LEX* lc_ = nullptr;
  std::vector<Reported> errors_;
};

TEST_F(LexTest, TokenStreams) {
  // The options change how words are classed: with LOPT_NO_IDENT "Full" is a bare string, with
  // LOPT_STRING even 123 is, and with LOPT_NO_EXTERN "@x" is a word instead of an include. A last
  // line without a newline still gives T_END_OF_LINE, but an empty file gives only T_END_OF_FILE.
  struct Case {
    const char* text;
    int options;
    std::vector<std::string> tokens;
  } cases[] = {
      {"Director {\n  Name = dir1   # comment = x\n}\n",
       0,
       {"T_IDENT:Director", "T_OPEN_BRACE", "T_END_OF_LINE", "T_IDENT:Name", "T_EQUAL_SIGN", "T_IDENT:dir1",
        "T_END_OF_LINE", "T_CLOSE_BRACE", "T_END_OF_LINE", "T_END_OF_FILE"}},
      // Several words before "=" or "{" are one keyword.
      {"Maximum Concurrent Jobs = 10\nInclude {\n",
       0,
       {"T_IDENT:MaximumConcurrentJobs", "T_EQUAL_SIGN", "T_NUMERAL:10", "T_END_OF_LINE", "T_IDENT:Include",
        "T_OPEN_BRACE", "T_END_OF_LINE", "T_END_OF_FILE"}},
      // A value after "=" is never joined with the keyword that follows it.
      {"addr = localhost port = 9101\n",
       0,
       {"T_IDENT:addr", "T_EQUAL_SIGN", "T_IDENT:localhost", "T_IDENT:port", "T_EQUAL_SIGN", "T_NUMERAL:9101",
        "T_END_OF_LINE", "T_END_OF_FILE"}},
      // ... but words not followed by "=" or "{" stay apart.
      {"1 day 12 hours\n",
       0,
       {"T_NUMERAL:1", "T_IDENT:day", "T_NUMERAL:12", "T_IDENT:hours", "T_END_OF_LINE", "T_END_OF_FILE"}},
      {"Full 1st sun at 23:05\n",
       LOPT_NO_IDENT,
       {"T_BARE_STRING:Full", "T_BARE_STRING:1st", "T_BARE_STRING:sun", "T_BARE_STRING:at", "T_BARE_STRING:23:05",
        "T_END_OF_LINE", "T_END_OF_FILE"}},
      {"gzip9 123\n", LOPT_STRING, {"T_BARE_STRING:gzip9", "T_BARE_STRING:123", "T_END_OF_LINE", "T_END_OF_FILE"}},
      {"File = /etc/passwd,x=-5\n",
       0,
       {"T_IDENT:File", "T_EQUAL_SIGN", "T_BARE_STRING:/etc/passwd", "T_LIST_COMMA", "T_IDENT:x", "T_EQUAL_SIGN",
        "T_NUMERAL:-5", "T_END_OF_LINE", "T_END_OF_FILE"}},
      // Escapes: \" and \\ only; other backslashes stay.
      {"P = \"a \\\"b\\\" c\\\\d C:\\dir #no comment\"\n",
       0,
       {"T_IDENT:P", "T_EQUAL_SIGN", "T_QUOTED_TEXT:a \"b\" c\\d C:\\dir #no comment", "T_END_OF_LINE",
        "T_END_OF_FILE"}},
      {"\"\"\n", 0, {"T_QUOTED_TEXT:", "T_END_OF_LINE", "T_END_OF_FILE"}},
      // Byte-order mark, carriage returns, a last line without newline.
      {"\xEF\xBB\xBFName = x\r\nB = y", 0,
       {"T_IDENT:Name", "T_EQUAL_SIGN", "T_IDENT:x", "T_END_OF_LINE", "T_IDENT:B", "T_EQUAL_SIGN", "T_IDENT:y",
        "T_END_OF_LINE", "T_END_OF_FILE"}},
      {"mail@host @x\n", LOPT_NO_EXTERN, {"T_BARE_STRING:mail@host", "T_BARE_STRING:@x", "T_END_OF_LINE", "T_END_OF_FILE"}},
      {"", 0, {"T_END_OF_FILE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    open(c.text, c.options);
    EXPECT_EQ(all_tokens(), c.tokens);
    EXPECT_TRUE(errors_.empty());
    lc_ = lex_close_file(lc_);
  }
}

TEST_F(LexTest, NextSignificantSkipsLineEndsAndChIsTheFollowingCharacter) {
  open("\n\n  # only a comment\n  100 MB\na, b\n\"q\",z\n");
  EXPECT_EQ(lex_get_token(lc_, T_NEXT_SIGNIFICANT), T_NUMERAL);
  EXPECT_EQ(lc_->line_no, 4);
  EXPECT_EQ(lc_->ch, ' ');
  EXPECT_EQ(lex_get_token(lc_, T_ANY), T_IDENT);
  EXPECT_STREQ(lc_->str, "MB");
  EXPECT_EQ(lc_->ch, '\n');
  EXPECT_EQ(lex_get_token(lc_, T_NEXT_SIGNIFICANT), T_IDENT);
  // ch has been looked at but not used up: the comma seen here is returned as a token of its own
  // by the next call.
  EXPECT_EQ(lc_->ch, ',');
  EXPECT_EQ(lex_get_token(lc_, T_ANY), T_LIST_COMMA);
  EXPECT_EQ(lc_->ch, ' ');
  EXPECT_EQ(lex_get_token(lc_, T_NAME_WORD), T_IDENT);
  EXPECT_EQ(lex_get_token(lc_, T_NEXT_SIGNIFICANT), T_QUOTED_TEXT);
  // For quoted text ch is the character after the closing quote.
  EXPECT_EQ(lc_->ch, ',');
}

TEST_F(LexTest, ValueRequests) {
  // A numeric request needs the whole unquoted word to be a number, so 12abc and "12" both fail.
  // The limits are tested on each side: 4294967295 is accepted as a positive 32-bit value and
  // 4294967296 is not. T_NAME_WORD stops at "=", while T_ANY_STRING keeps it and stops at the
  // comma.
  struct Case {
    int request;
    const char* text;
    int result;           // token kind or T_FAILED
    int64_t value;        // int64_val, or the word for string requests below
    uint32_t range_end;   // for T_POSITIVE_RANGE
    const char* str;      // expected str for string requests (null: not checked)
    const char* message;  // part of the error text when result is T_FAILED
  } cases[] = {
      {T_POSITIVE_INT32, "0", T_NUMERAL, 0, 0, nullptr, nullptr},
      {T_POSITIVE_INT32, "4294967295", T_NUMERAL, 4294967295LL, 0, nullptr, nullptr},
      {T_POSITIVE_INT32, "4294967296", T_FAILED, 0, 0, nullptr, "out of range"},
      {T_POSITIVE_INT32, "-1", T_FAILED, 0, 0, nullptr, "expected a positive integer number, got: -1"},
      {T_POSITIVE_INT32, "12abc", T_FAILED, 0, 0, nullptr, "expected a positive integer number"},
      {T_POSITIVE_INT32, "\"12\"", T_FAILED, 0, 0, nullptr, "expected a positive integer number"},
      {T_POSITIVE_RANGE, "1-5", T_NUMERAL, 1, 5, nullptr, nullptr},
      {T_POSITIVE_RANGE, "7", T_NUMERAL, 7, 7, nullptr, nullptr},
      {T_POSITIVE_RANGE, "5-1", T_FAILED, 0, 0, nullptr, "range start greater than range end: 5-1"},
      {T_POSITIVE_RANGE, "1-", T_FAILED, 0, 0, nullptr, "expected a positive integer range"},
      {T_POSITIVE_RANGE, "1-4294967296", T_FAILED, 0, 0, nullptr, "out of range"},
      {T_SIGNED_INT32, "-2147483648", T_NUMERAL, -2147483648LL, 0, nullptr, nullptr},
      {T_SIGNED_INT32, "2147483648", T_FAILED, 0, 0, nullptr, "integer number out of range"},
      {T_SIGNED_INT64, "-9223372036854775808", T_NUMERAL, INT64_MIN, 0, nullptr, nullptr},
      {T_SIGNED_INT64, "9223372036854775808", T_FAILED, 0, 0, nullptr, "out of range"},
      {T_SIGNED_INT64, "1e3", T_FAILED, 0, 0, nullptr, "expected an integer number, got: 1e3"},
      {T_NAME_WORD, "\"My Client\"", T_QUOTED_TEXT, 0, 0, "My Client", nullptr},
      {T_NAME_WORD, "abc=def", T_IDENT, 0, 0, "abc", nullptr},
      {T_ANY_STRING, "abc=def,x", T_BARE_STRING, 0, 0, "abc=def", nullptr},
      {T_ANY_STRING, "=p", T_BARE_STRING, 0, 0, "=p", nullptr},
      {T_NAME_WORD, "{", T_FAILED, 0, 0, nullptr, "expected a name, got: {"},
      {T_ANY_STRING, "", T_FAILED, 0, 0, nullptr, "expected a string, got: end of line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(lex_tok_to_str(c.request)) + " " + c.text);
    // All cases share one error list, so the count of one below holds only if it starts empty.
    errors_.clear();
    // The added newline is why an empty text is reported as "end of line" and not as the end of
    // the file.
    open(std::string(c.text) + "\n");
    int t = lex_get_token(lc_, c.request);
    EXPECT_EQ(t, c.result);
    if (c.result == T_FAILED) {
      // ASSERT rather than EXPECT, because the next line reads the first entry.
      ASSERT_EQ(errors_.size(), 1u);
      EXPECT_NE(errors_[0].text.find(c.message), std::string::npos) << errors_[0].text;
      // Each case opens a new lexer, so the count starts again from zero.
      EXPECT_EQ(lc_->error_count, 1);
    } else {
      EXPECT_TRUE(errors_.empty());
      if (c.str != nullptr) {
        EXPECT_STREQ(lc_->str, c.str);
      } else {
        // int64_val is filled for every numeric request, next to the narrower field that belongs
        // to the request.
        EXPECT_EQ(lc_->int64_val, c.value);
      }
      if (c.request == T_POSITIVE_INT32) {
        EXPECT_EQ(lc_->pint32_val, uint32_t(c.value));
      } else if (c.request == T_POSITIVE_RANGE) {
        // A range puts its start in pint32_val and its end in pint32_val2: "1-5" gives 1 and 5,
        // and a single "7" gives 7 for both.
        EXPECT_EQ(lc_->pint32_val, uint32_t(c.value));
        EXPECT_EQ(lc_->pint32_val2, c.range_end);
      } else if (c.request == T_SIGNED_INT32) {
        EXPECT_EQ(lc_->int32_val, int32_t(c.value));
      }
    }
    lc_ = lex_close_file(lc_);
  }
}

TEST_F(LexTest, MissingValueLeavesLineEndAndBraceToReadNext) {
  open("Name =\n}\n");
  EXPECT_EQ(lex_get_token(lc_, T_ANY), T_IDENT);
  EXPECT_EQ(lex_get_token(lc_, T_NEXT_SIGNIFICANT), T_EQUAL_SIGN);
  EXPECT_EQ(lex_get_token(lc_, T_NAME_WORD), T_FAILED);
  // The failed request did not use up the line end. A parser can therefore report the missing
  // value and still see where the line stops.
  EXPECT_EQ(lex_get_token(lc_, T_ANY), T_END_OF_LINE);
  // The brace is not a number, so the request fails, but the brace stays in the input and closes
  // the resource on the next call.
  EXPECT_EQ(lex_get_token(lc_, T_POSITIVE_INT32), T_FAILED);
  EXPECT_EQ(lex_get_token(lc_, T_ANY), T_CLOSE_BRACE);
  EXPECT_EQ(errors_.size(), 2u);
}

TEST_F(LexTest, ScanToEolSkipsTheLineButNotAClosingBrace) {
  open("a = x extra \"words\" # c\nb = y tail }\nc\n");
  lex_get_token(lc_, T_ANY);
  lex_get_token(lc_, T_ANY);
  EXPECT_EQ(lex_get_token(lc_, T_NAME_WORD), T_IDENT);
  // Drops the rest of the line, quoted text and comment included, together with its line end, so
  // the next token is b.
  scan_to_eol(lc_);
  EXPECT_EQ(lex_get_token(lc_, T_ANY), T_IDENT);
  EXPECT_STREQ(lc_->str, "b");
  lex_get_token(lc_, T_ANY);
  lex_get_token(lc_, T_NAME_WORD);
  // Skips "tail" but stops in front of the brace, which the next call returns. Without that stop,
  // an error late in a line would swallow the end of the resource.
  scan_to_eol(lc_);
  EXPECT_EQ(lex_get_token(lc_, T_ANY), T_CLOSE_BRACE);
  EXPECT_EQ(lex_get_token(lc_, T_ANY), T_END_OF_LINE);
  EXPECT_EQ(lex_get_token(lc_, T_ANY), T_IDENT);
  // The first call takes the line end after c; the second finds nothing left.
  scan_to_eol(lc_);
  scan_to_eol(lc_);  // at the end of the input it returns at once
  EXPECT_EQ(lex_get_token(lc_, T_ANY), T_END_OF_FILE);
}

TEST_F(LexTest, ErrorsNameFileLineAndColumnAndReadingGoesOn) {
  // Each text holds one fault, and the rest of the file must still be read. An unterminated string
  // ends with its line, so "D = 4" is read normally. In the second case the escaped quote does not
  // close the string. The texts are std::string because some are built from 600 repeated
  // characters.
  struct Case {
    std::string text;
    int line_no;
    const char* message;
  } cases[] = {
      {"A = 1\nB = 2\nC = \"abc\nD = 4\n", 3, "Unterminated quoted string: \"abc"},
      {"A = \"x\\\"\n", 1, "Unterminated quoted string"},
      {"A = " + std::string(600, 'w') + " z\n", 1, "Token too long"},
      {"\n\nA = \"" + std::string(600, 'q') + "\"\n", 3, "Quoted string too long"},
      {"A = @missing.conf\n", 1, "Cannot open included config file"},
      {"A = @\n", 1, "Missing file name after @"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    errors_.clear();
    open(c.text);
    std::vector<std::string> toks = all_tokens();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].text.find(c.message), std::string::npos) << errors_[0].text;
    EXPECT_EQ(errors_[0].line_no, c.line_no);
    // The exact column differs from case to case, so only its being set is checked.
    EXPECT_GT(errors_[0].col_no, 0);
    // A missing include is reported at the file that names it, not at the file that could not be
    // opened.
    EXPECT_EQ(errors_[0].fname, dir_ + "/main.conf");
    // The faulty token shows up as T_FAILED in the stream, so the caller learns of the error even
    // without looking at the handler's list.
    EXPECT_NE(std::find(toks.begin(), toks.end(), "T_FAILED"), toks.end());
    EXPECT_EQ(toks.back(), "T_END_OF_FILE");
    lc_ = lex_close_file(lc_);
  }
}

TEST_F(LexTest, IncludesReadInPlaceRelativeToTheIncludingFile) {
  write("inc dir.conf", "A = 1\n@sub.conf\n");
  // Has no newline at its end, so the lexer has to supply the line end itself.
  write("sub.conf", "S = \"s\"");
  open("@\"inc dir.conf\"\nB = 2 # after\n");
  EXPECT_EQ(lex_get_token(lc_, T_ANY), T_IDENT);
  EXPECT_STREQ(lc_->str, "A");
  // fname and line_no describe the file being read at the moment, so the count starts again at 1
  // inside the include.
  EXPECT_EQ(std::string(lc_->fname), dir_ + "/inc dir.conf");
  EXPECT_EQ(lc_->line_no, 1);
  // The three line ends in a row are the one supplied at the end of sub.conf, the one after
  // "@sub.conf" and the one after the quoted include in main.conf.
  EXPECT_EQ(all_tokens(),
            (std::vector<std::string>{"T_EQUAL_SIGN", "T_NUMERAL:1", "T_END_OF_LINE", "T_IDENT:S", "T_EQUAL_SIGN",
                                      "T_QUOTED_TEXT:s", "T_END_OF_LINE", "T_END_OF_LINE", "T_END_OF_LINE",
                                      "T_IDENT:B", "T_EQUAL_SIGN", "T_NUMERAL:2", "T_END_OF_LINE",
                                      "T_END_OF_FILE"}));
  EXPECT_TRUE(errors_.empty());
  // After the include ends, the name of the outer file is back.
  EXPECT_EQ(std::string(lc_->fname), dir_ + "/main.conf");
}

TEST_F(LexTest, SelfIncludeStopsAtTheNestingLimit) {
  write("loop.conf", "@loop.conf\n");
  open("@loop.conf\nX\n");
  std::vector<std::string> toks = all_tokens();
  // Only the innermost include fails. The files above it then run out one after the other without
  // further errors, and reading returns to main.conf, where X is still found.
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].text.find("Too many nested includes"), std::string::npos);
  EXPECT_EQ(toks.back(), "T_END_OF_FILE");
  EXPECT_NE(std::find(toks.begin(), toks.end(), "T_IDENT:X"), toks.end());
}

TEST_F(LexTest, OnlyRegularFilesAreRead) {
  errno = 0;
  // A file that cannot be opened at the start is reported by a null result and errno. An include
  // that cannot be opened goes to the error handler instead, as the end of this test shows.
  EXPECT_EQ(lex_open_file(nullptr, (dir_ + "/none.conf").c_str(), record_error), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(lex_open_file(nullptr, dir_.c_str(), record_error), nullptr);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(lex_open_file(nullptr, "/dev/zero", record_error), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // The same rule holds for includes; a device such as this one would otherwise supply input
  // without end.
  open("A = @/dev/zero\n");
  std::vector<std::string> toks = all_tokens();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].text.find("Cannot open included config file /dev/zero"), std::string::npos);
}

TEST_F(LexTest, ScanErrMacroCountsAndReachesTheHandlerWithPosition) {
  open("Name = x\n");
  lex_get_token(lc_, T_ANY);
  scan_err(lc_, "Keyword \"%s\" not permitted in this resource.", lc_->str);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].text, "Keyword \"Name\" not permitted in this resource.");
  EXPECT_EQ(errors_[0].line_no, 1);
  // Four characters have been read for "Name"; the space after it is only looked at and not
  // counted.
  EXPECT_EQ(errors_[0].col_no, 4);
  EXPECT_EQ(lc_->error_count, 1);
}

TEST_F(LexTest, DefaultHandlerReportsPositionAndLineAndEndsTheDaemonOnExitType) {
  std::string path = write("d.conf", "A = 1\nB = \"open\n");
  LEX* lc = lex_open_file(nullptr, path.c_str(), nullptr);
  ASSERT_NE(lc, nullptr);
  EXPECT_EQ(lc->err_type, MSG_ERROR_EXIT);
  // The default type would end the process at the first error, so it is lowered before any token
  // is read.
  lex_set_error_handler_error_type(lc, MSG_ERROR);
  testing::internal::CaptureStdout();
  while (lex_get_token(lc, T_ANY) != T_END_OF_FILE) {
  }
  std::string out = testing::internal::GetCapturedStdout();
  // The column is 9 because the string runs to the end of its line: B, space, equals sign, space,
  // quote and the four letters of open. The source line itself is printed after the position.
  EXPECT_NE(out.find("Config error: Unterminated quoted string: \"open\n"
                     "            : line 2, col 9 of file " + path + "\nB = \"open\n"),
            std::string::npos)
      << out;
  lex_close_file(lc);

  // The block runs in a child process. The error type keeps its default here, so the unterminated
  // string must end the child with code 1 before the loop reaches the end of the file.
  EXPECT_EXIT(
      {
        LEX* fatal = lex_open_file(nullptr, path.c_str(), nullptr);
        while (lex_get_token(fatal, T_ANY) != T_END_OF_FILE) {
        }
        lex_close_file(fatal);
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace
