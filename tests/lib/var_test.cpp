// Tests of the variable expansion engine: references, indexes, counts, increments, escapes, errors.
#include "lib/var.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A lookup that records every call and answers from a small table:
// "n" holds a counter, "list" holds three elements, anything else is undefined.
struct Calls {
  // An entry holds the raw arguments of one lookup, so "${n++}" is recorded as "n/1/0" and
  // "${#list}" as "list/0/-1".
  std::vector<std::string> seen;  // "name/inc/index"
  int counter = 7;
};

// Hands out a malloc block that this code does not keep, so whoever receives it has to free it.
// The length leaves out the terminator and the size counts it: "ccc" gives 3 and 4.
char* dup(const std::string& s, int* len, int* size) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  memcpy(p, s.c_str(), s.size() + 1);
  *len = (int)s.size();
  *size = (int)s.size() + 1;
  return p;
}

// The value callback of every Engine; ctx is that engine's Calls. The call is recorded before the
// name is judged, so lookups that fail show up in seen as well.
var_rc_t table_lookup(var_t*, void* ctx, const char* name, int name_len, int inc, int index,
                      char** val, int* val_len, int* val_size) {
  auto* calls = static_cast<Calls*>(ctx);
  // The name is taken by its length, so nothing here relies on a terminator behind it.
  std::string n(name, name_len);
  calls->seen.push_back(n + "/" + std::to_string(inc) + "/" + std::to_string(index));
  if (n == "n") {
    *val = dup(index == -1 ? "1" : std::to_string(calls->counter), val_len, val_size);
    // The value was copied as text before this step, which makes it a post-increment:
    // "${n++}/${n}" reads 7, then 8.
    if (inc) calls->counter++;
    return VAR_OK;
  }
  if (n == "list") {
    static const char* elems[] = {"a", "bb", "ccc"};
    if (index == -1) {
      *val = dup("3", val_len, val_size);
      return VAR_OK;
    }
    // Index -1 was answered above as the element count, so what is refused here is -2 and below,
    // or 3 and above, before elems is read.
    if (index < 0 || index > 2) return VAR_ERR_UNDEFINED_VARIABLE;
    *val = dup(elems[index], val_len, val_size);
    return VAR_OK;
  }
  return VAR_ERR_UNDEFINED_VARIABLE;
}

// The operation callback knows one operation and refuses others by error code. It appends the
// argument in parentheses, so a test can see from the result that the argument arrived.
var_rc_t upper_op(var_t*, void*, const char* op, int op_len, const char* arg, int arg_len,
                  const char* in, int in_len, char** out, int* out_len, int* out_size) {
  if (std::string(op, op_len) != "upper") return VAR_ERR_UNSUPPORTED_OPERATION;
  std::string s(in, in_len);
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : s) c = (char)toupper((unsigned char)c);
  if (arg) s += "(" + std::string(arg, arg_len) + ")";
  *out = dup(s, out_len, out_size);
  return VAR_OK;
}

// One engine with table_lookup installed. The engine is given the address of calls, so calls has
// to outlive var; the destructor body destroys var before the members go.
struct Engine {
  var_t* var = nullptr;
  Calls calls;
  explicit Engine(bool with_op = false) {
    EXPECT_EQ(var_create(&var), VAR_OK);
    EXPECT_EQ(var_config(var, VAR_CONFIG_CB_VALUE, table_lookup, &calls), VAR_OK);
    if (with_op) {
      EXPECT_EQ(var_config(var, VAR_CONFIG_CB_OPERATION, upper_op, nullptr), VAR_OK);
    }
  }
  ~Engine() { var_destroy(var); }
  // Runs the whole pipeline: unescape (keep), expand, unescape (all).
  var_rc_t expand(const std::string& tmpl, std::string& result) {
    // Unescaping works in place, so it needs a writable copy of the template. The added terminator
    // is what strlen relies on further down.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // This pass must leave an escaped dollar alone: were "\$n" turned into "$n" here, the
    // expansion would take it for a reference.
    var_rc_t rc = var_unescape(var, buf.data(), tmpl.size(), buf.data(), buf.size(), 0);
    if (rc != VAR_OK) return rc;
    char* out = nullptr;
    int out_len = 0;
    // The first pass can shorten the text, so the length is measured again instead of using
    // tmpl.size().
    rc = var_expand(var, buf.data(), strlen(buf.data()), &out, &out_len);
    if (rc != VAR_OK) {
      // A failed expansion has to leave no buffer behind, which is why this path frees nothing.
      EXPECT_EQ(out, nullptr);
      return rc;
    }
    rc = var_unescape(var, out, (size_t)out_len, out, (size_t)out_len + 1, 1);
    result = out;
    // The expanded text belongs to the caller. It is freed before rc is returned, so a failing
    // last pass does not leak it.
    free(out);
    return rc;
  }
};

// Checks the lookups as well as the text: an empty call list shows that an escaped or lone dollar
// never reached the callback.
TEST(VarEngine, ExpandsReferencesTable) {
  struct Case {
    const char* tmpl;
    const char* want;
    std::vector<std::string> calls;
  } cases[] = {
      {"plain text", "plain text", {}},
      {"Vol-$n", "Vol-7", {"n/0/0"}},
      {"Vol-${n}-x", "Vol-7-x", {"n/0/0"}},
      {"${list[1]}${list[2]}", "bbccc", {"list/0/1", "list/0/2"}},
      {"${#list}", "3", {"list/0/-1"}},
      {"${n++}/${n}", "7/8", {"n/1/0", "n/0/0"}},
      {"$ 5 and $-x and trailing $", "$ 5 and $-x and trailing $", {}},
      {"\\$n costs \\\\1", "$n costs \\1", {}},
      {"tab\\there", "tab\there", {}},
      {"\\x41\\101", "AA", {}},
  };
  for (const auto& c : cases) {
    // A new engine for each row puts the counter back to 7, so "${n++}" in one row cannot change
    // the next.
    Engine e;
    std::string got;
    ASSERT_EQ(e.expand(c.tmpl, got), VAR_OK) << c.tmpl;
    EXPECT_EQ(got, c.want) << c.tmpl;
    EXPECT_EQ(e.calls.seen, c.calls) << c.tmpl;
  }
}

TEST(VarEngine, ReportsErrorsTable) {
  struct Case {
    const char* tmpl;
    var_rc_t want;
  } cases[] = {
      {"${undefined}", VAR_ERR_UNDEFINED_VARIABLE},
      {"$undefined", VAR_ERR_UNDEFINED_VARIABLE},
      {"${list[3]}", VAR_ERR_UNDEFINED_VARIABLE},
      {"${list[-2]}", VAR_ERR_UNDEFINED_VARIABLE},
      {"${n", VAR_ERR_INCOMPLETE_REFERENCE},
      {"${}", VAR_ERR_INVALID_NAME},
      {"${n?}", VAR_ERR_INVALID_NAME},
      {"${list[x]}", VAR_ERR_INVALID_INDEX},
      {"${list[1}", VAR_ERR_INVALID_INDEX},
      {"${n:upper}", VAR_ERR_UNSUPPORTED_OPERATION},  // no operation callback installed
      {"${n:}", VAR_ERR_INVALID_OPERATION},
      {"abc\\", VAR_ERR_INCOMPLETE_ESCAPE},
      {"\\xZZ", VAR_ERR_INVALID_HEX},
      {"\\x4", VAR_ERR_INVALID_HEX},
      {"\\089", VAR_ERR_INVALID_OCTAL},
  };
  for (const auto& c : cases) {
    Engine e;
    std::string got;
    EXPECT_EQ(e.expand(c.tmpl, got), c.want) << c.tmpl;
    // A code without a message of its own would fall back to this text.
    EXPECT_STRNE(var_strerror(e.var, c.want), "unknown error");
  }
}

// A template that turns out malformed asks nothing: no counter advances,
// not even for a well-formed "${n++}" before the fault.
TEST(VarEngine, MalformedTemplateAdvancesNoCounter) {
  // Two templates put a complete "${n++}" before the fault, so they pass only if the whole
  // template is checked before the first lookup. "${n++:upper}" fails because this engine has no
  // operation callback.
  const char* templates[] = {
      "${n++", "${n++:}", "${n++?}", "${n++:upper}", "${n++}-${n", "${n++}${list[x]}",
  };
  for (const char* tmpl : templates) {
    Engine e;
    std::string got;
    EXPECT_NE(e.expand(tmpl, got), VAR_OK) << tmpl;
    EXPECT_EQ(e.calls.counter, 7) << tmpl;
    EXPECT_TRUE(e.calls.seen.empty()) << tmpl << " asked " << e.calls.seen.size();
  }
}

TEST(VarEngine, OperationsGoThroughTheCallback) {
  Engine e(true);
  std::string got;
  ASSERT_EQ(e.expand("${list[1]:upper}-${list[2]:upper(x y)}", got), VAR_OK);
  EXPECT_EQ(got, "BB-CCC(x y)");
  // The callback's own error code has to come out of the expansion unchanged.
  EXPECT_EQ(e.expand("${n:lower}", got), VAR_ERR_UNSUPPORTED_OPERATION);
}

// Uses the API directly because Engine installs a lookup callback, and the first check needs a
// handle without one.
TEST(VarEngine, RejectsBadArgumentsAndSmallBuffers) {
  var_t* var = nullptr;
  ASSERT_EQ(var_create(&var), VAR_OK);
  // A non-null start value, never dereferenced, lets the check below prove that a failing
  // var_expand sets the pointer to null.
  char* out = reinterpret_cast<char*>(1);
  // Without a lookup callback a reference cannot be expanded, plain text can.
  EXPECT_EQ(var_expand(var, "$x", 2, &out, nullptr), VAR_ERR_NO_CALLBACK);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(var_expand(var, "abc", 3, &out, nullptr), VAR_OK);
  EXPECT_STREQ(out, "abc");
  free(out);
  // A config item that does not match the callback kind is refused.
  EXPECT_EQ(var_config(var, VAR_CONFIG_CB_OPERATION, table_lookup, nullptr), VAR_ERR_INVALID_ARGUMENT);
  char small[4];
  // The text needs 7 bytes with its terminator. A buffer of 4 has to be refused, not filled with a
  // shortened result.
  EXPECT_EQ(var_unescape(var, "abcdef", 6, small, sizeof(small), 1), VAR_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(var_destroy(nullptr), VAR_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(var_destroy(var), VAR_OK);
}

}  // namespace
