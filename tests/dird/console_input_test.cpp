// Tests of console prompts and the selection list against a scripted operator, interactive and in batch mode.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dird/console/ua.h"
#include "dird/console/ua_input.h"
#include "tests/dird/scripted_peer.h"

using dirtest::ScriptedPeer;

namespace {

// Sent after the body and compared with a whole message, so it stops the scripted console's loop
// and is itself left out of the returned text.
const char* kEnd = "<<end>>";

// Runs `body` on a context whose console answers each prompt with the next
// of `answers` (a cancel "." once they run out). Returns every text the
// console received, prompts included, with "|P|" where a prompt signal came.
std::string with_operator(const std::vector<std::string>& answers, bool batch,
                          const std::function<void(UAContext*)>& body) {
  ScriptedPeer peer;
  // Filled by the peer's callback while `body` runs, so it is read only after `peer.join()`.
  std::string seen;
  peer.start([&](ScriptedPeer& p) {
    size_t next = 0;
    for (;;) {
      int32_t n = bnet_recv(p.sock());
      // Tested before the `n < 0` exit below, so that a prompt signal is answered first. Without
      // an answer `body` would wait on its prompt.
      if (n == BNET_SIGNAL && p.sock()->msglen == NETSIG_PROMPT) {
        seen += "|P|";
        p.send(next < answers.size() ? answers[next++] : ".");
        continue;
      }
      if (n < 0) break;
      if (p.sock()->msg == std::string(kEnd)) break;
      seen += p.sock()->msg;
    }
  });
  UAContext* ua = new_ua_context(nullptr);
  ua->sock = peer.director();
  ua->batch = batch;
  body(ua);
  // Must follow `body`: the peer keeps reading and answering until this text arrives, and `join()`
  // waits for that.
  bsendmsg(ua, "%s", kEnd);
  peer.join();
  // The socket came from `peer`, so it is detached before the context is freed.
  ua->sock = nullptr;
  free_ua_context(ua);
  return seen;
}

// One run of `do_prompt`. The operator counts from 1 but `index` counts from 0, so the answer "2"
// gives index 1. With nothing chosen, `index` is -1 and `chosen` is empty.
struct PromptCase {
  const char* what;
  std::vector<const char*> items;
  bool batch;
  std::vector<std::string> answers;
  int index;                 // do_prompt's result
  const char* chosen;        // the text copied out
  std::vector<const char*> shown;  // texts the console must have received
  // "|P|" here proves that no question was asked at all.
  const char* not_shown;     // a text it must not have received ("" for none)
};

TEST(ConsolePrompt, SelectionListInteractiveAndBatch) {
  // 4294967297 is 2^32 + 1: cut to 32 bits it would be 1 and pick "Full", so the row wants it
  // refused by message. In the last row the second "Full" takes no number, which makes "full"
  // number 2 at index 1.
  const PromptCase cases[] = {
      {"one item is taken without a question", {"Full"}, false, {}, 0, "Full",
       {"Automatically selected Level: Full\n"}, "|P|"},
      {"also in batch mode", {"Full"}, true, {}, 0, "Full", {"Automatically selected Level: Full\n"}, "|P|"},
      {"batch mode never asks", {"Full", "Incr"}, true, {}, -1, "", {"Cannot select Level in batch mode.\n"}, "|P|"},
      {"empty list", {}, false, {}, -1, "", {"Selection list for \"Level\" is empty!\n"}, "|P|"},
      {"second item", {"Full", "Incr", "Diff"}, false, {"2"}, 1, "Incr",
       {"Levels %s %d\n", "     1: Full\n", "     3: Diff\n", "Select level (1-3): |P|"}, ""},
      {"out of range and wrapping numbers ask again", {"Full", "Incr"}, false, {"0", "3", "4294967297", "-1", "1"},
       0, "Full", {"Please enter a number between 1 and 2\n", "Expected a positive integer, got: 4294967297\n",
           "Expected a positive integer, got: -1\n"}, ""},
      {"a fraction is not a number", {"Full", "Incr"}, false, {"1.5", "2"}, 1, "Incr",
       {"Expected a positive integer, got: 1.5\n"}, ""},
      {"cancel", {"Full", "Incr"}, false, {"."}, -1, "", {"Selection aborted, nothing done.\n"}, ""},
      {"a second equal choice is dropped, another case kept", {"Full", "Full", "full"}, false, {"2"}, 1, "full",
       {"     2: full\n"}, "     3:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No row expects -2 or "junk", so `do_prompt` has to set both the index and the text, on
    // cancel, empty list and batch refusal too.
    int index = -2;
    char result[128] = "junk";
    std::string seen = with_operator(c.answers, c.batch, [&](UAContext* ua) {
      start_prompt(ua, "Levels %s %d\n");  // a header with "%" is sent as it is
      for (const char* item : c.items) add_prompt(ua, item);
      index = do_prompt(ua, "Level", "Select level", result, sizeof(result));
      // The list is used up by each call, whatever its outcome, so no choices carry over into the
      // next prompt.
      EXPECT_EQ(ua->num_prompts, 0);
    });
    EXPECT_EQ(index, c.index) << seen;
    EXPECT_STREQ(result, c.chosen);
    // Each text is searched from the start, so the order of `shown` is not checked.
    for (const char* text : c.shown) EXPECT_NE(seen.find(text), std::string::npos) << text << "\n" << seen;
    // An empty text is found at position 0 of any string, so "" has to skip this check.
    if (*c.not_shown) EXPECT_EQ(seen.find(c.not_shown), std::string::npos) << seen;
  }
}

TEST(ConsolePrompt, NumbersAndYesNo) {
  // For both kinds of question `value` is what `last_uint` holds afterwards: the number typed, or
  // 1 for yes and 0 for no. `ok` is false only for a cancel, which leaves 0.
  struct Case {
    const char* prompt;
    std::vector<std::string> answers;
    bool yesno;
    bool ok;
    uint32_t value;
    const char* shown;
  };
  // An empty answer depends on the prompt: "Enter a number: " refuses it and asks again, while
  // "Enter slot: " takes it as 0.
  const Case cases[] = {
      {"Enter a number: ", {"0"}, false, true, 0, ""},
      {"Enter a number: ", {"", "4294967295"}, false, true, 4294967295u, "Expected a positive integer, got: \n"},
      {"Enter a number: ", {"12abc", "7"}, false, true, 7, "Expected a positive integer, got: 12abc\n"},
      {"Enter slot: ", {""}, false, true, 0, ""},
      {"Enter a number: ", {"."}, false, false, 0, ""},
      {"Sure? ", {"y", "", "yesss", "YES"}, true, true, 1, "Invalid response. You must answer yes or no.\n"},
      {"Sure? ", {"no"}, true, true, 0, ""},
      {"Sure? ", {"."}, true, false, 0, ""},
  };
  for (const auto& c : cases) {
    // `back()` needs at least one answer in every row.
    SCOPED_TRACE(c.answers.back());
    bool ok = false;
    // 99 is no row's value, so a call that left `last_uint` unread or unset would not pass by
    // chance.
    uint32_t value = 99;
    std::string seen = with_operator(c.answers, false, [&](UAContext* ua) {
      ok = c.yesno ? get_yesno(ua, c.prompt) : get_pint(ua, c.prompt);
      value = ua->last_uint;
    });
    EXPECT_EQ(ok, c.ok) << seen;
    EXPECT_EQ(value, c.value) << seen;
    if (*c.shown) EXPECT_NE(seen.find(c.shown), std::string::npos) << seen;
  }
  // "y" gets the message, "" and "yesss" are asked again silently.
  std::string seen = with_operator({"y", "", "yesss", "yes"}, false, [](UAContext* ua) { get_yesno(ua, "Sure? "); });
  // The whole text is compared, since a search could not show that the second and third repeats
  // came without a message.
  EXPECT_EQ(seen, "Sure? |P|Invalid response. You must answer yes or no.\nSure? |P|Sure? |P|Sure? |P|");
}

TEST(ConsolePrompt, WholeUnsignedNumbers) {
  uint64_t v = 0;
  // The limit itself is allowed: 4294967295 passes and 4294967296 below does not.
  EXPECT_TRUE(parse_unsigned("4294967295", UINT32_MAX, &v));
  EXPECT_EQ(v, 4294967295u);
  // The last entry is 2^64 + 1, which would wrap to 1 even in 64 bits. Signs, blanks, hex and
  // exponents are refused because the entire string must be digits.
  for (const char* bad : {"4294967296", "4294967297", "-1", "+1", "", " 1", "1 ", "0x10", "1e3", "18446744073709551617"})
    EXPECT_FALSE(parse_unsigned(bad, UINT32_MAX, &v)) << bad;
  // A caller's smaller limit holds as well: 3 is above 2.
  EXPECT_FALSE(parse_unsigned("3", 2, &v));
}

}  // namespace
