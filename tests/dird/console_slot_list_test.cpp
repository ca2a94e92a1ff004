// The slot list of the label and update slots commands: which slots a "slots=" argument selects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dird/console/ua.h"
#include "dird/console/ua_changer.h"
#include "dird/console/ua_cmds.h"
#include "lib/mem_pool.h"

namespace {

// The slots `line` selects in a changer of `num_slots`, as a list; "refused"
// when get_user_slot_list refuses it.
std::string selected(const std::string& line, int num_slots) {
  UAContext* ua = new_ua_context(nullptr);
  pm_strcpy(ua->cmd, line.c_str());
  parse_ua_args(ua);
  std::vector<char> slots;
  bool ok = get_user_slot_list(ua, &slots, num_slots);
  free_ua_context(ua);
  std::string out;
  for (size_t i = 0; i < slots.size(); i++) {
    if (slots[i]) out += (out.empty() ? "" : ",") + std::to_string(i);
  }
  EXPECT_EQ((size_t)num_slots + 1, slots.size()) << line;
  return ok ? out : (out.empty() ? "refused" : "refused but selected " + out);
}

TEST(ConsoleSlotList, RangesAndListsWithinTheChanger) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"label barcodes", "1,2,3,4,5,6"},
      {"label barcodes slots=1-3,5", "1,2,3,5"},
      {"label barcodes slots=\"2, 4-4\"", "2,4"},
      {"label barcodes slots=6", "6"},
      {"label barcodes slots=3-1", "refused"},
      {"label barcodes slots=0", "refused"},
      {"label barcodes slots=-2", "refused"},
      {"label barcodes slots=1-7", "refused"},
      {"label barcodes slots=7", "refused"},
      {"label barcodes slots=1,x", "refused"},
      {"label barcodes slots=1-", "refused"},
      {"label barcodes slots=2-x", "refused"},
      {"label barcodes slots=1,,2", "refused"},
      {"label barcodes slots=4294967297", "refused"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(want, selected(line, 6)) << line;
  EXPECT_EQ("refused", selected("label barcodes slots=1", 0));
}

}  // namespace
