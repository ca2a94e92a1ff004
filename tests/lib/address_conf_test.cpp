// Tests of listen-address lists: defaults, the single-line forms, blocks, and refused input.
#include "lib/address_conf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include <string>
#include <utility>
#include <vector>

#include "lib/lex.h"
#include "lib/parse_conf.h"

namespace {

// "address:port" of every entry, in order.
std::vector<std::string> entries(dlist* list) {
  std::vector<std::string> out;
  IPADDR* a;
  foreach_dlist(a, list) {
    char buf[64];
    // IPv6 addresses get no brackets: "::1" with port 9300 reads "::1:9300", and the wildcard "::"
    // with port 9104 reads ":::9104".
    out.push_back(std::string(a->get_address(buf, sizeof(buf))) + ":" +
                  std::to_string(a->get_port_host_order()));
  }
  return out;
}

// The arguments of one add_address() call. A null host or port leaves that part open: in a block
// entry it becomes the family's wildcard address or the default port, while a single-line form
// keeps what the list already has.
struct Add {
  IPADDR::i_type type;
  int family;
  const char* host;
  const char* port;
};

}  // namespace

// Each sequence of directives, applied to a list that starts with the default entry.
TEST(AddressConf, DirectiveSequencesBuildTheList) {
  struct Case {
    const char* what;
    std::vector<Add> adds;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"default only", {}, {"0.0.0.0:9101"}},
      {"port line", {{IPADDR::R_SINGLE_PORT, AF_INET, nullptr, "9200"}}, {"0.0.0.0:9200"}},
      {"address line", {{IPADDR::R_SINGLE_ADDR, AF_INET, "127.0.0.1", nullptr}}, {"127.0.0.1:9101"}},
      {"port then address",
       {{IPADDR::R_SINGLE_PORT, AF_INET, nullptr, "9200"},
        {IPADDR::R_SINGLE_ADDR, AF_INET, "127.0.0.1", nullptr}},
       {"127.0.0.1:9200"}},
      {"address then port, IPv6",
       {{IPADDR::R_SINGLE_ADDR, AF_INET6, "::1", nullptr},
        {IPADDR::R_SINGLE_PORT, AF_INET, nullptr, "9300"}},
       {"::1:9300"}},
      {"block entries, duplicates skipped",
       {{IPADDR::R_MULTIPLE, AF_INET, "127.0.0.1", "9103"},
        {IPADDR::R_MULTIPLE, AF_INET6, "::1", nullptr},
        {IPADDR::R_MULTIPLE, AF_INET, "127.0.0.1", "9103"},
        {IPADDR::R_MULTIPLE, AF_INET6, nullptr, "9104"}},
       {"127.0.0.1:9103", "::1:9101", ":::9104"}},
  };
  for (const auto& tc : cases) {
    dlist* list = nullptr;
    // Each case needs a fresh default entry, because add_address() changes the list through the
    // pointer.
    init_default_addresses(&list, 9101);
    char err[256];
    for (const auto& a : tc.adds) {
      ASSERT_TRUE(add_address(&list, a.type, 9101, a.family, a.host, a.port, err, sizeof(err)))
          << tc.what << ": " << err;
    }
    EXPECT_EQ(entries(list), tc.want) << tc.what;
    char buf[64];
    // The first-entry getters have to agree with the front of the list that entries() walked.
    EXPECT_EQ(std::string(get_first_address(list, buf, sizeof(buf))) + ":" +
                  std::to_string(get_first_port_host_order(list)),
              tc.want.front())
        << tc.what;
    free_addresses(list);
  }
  // A null list yields a placeholder text and port 0.
  char buf[64];
  EXPECT_STREQ(get_first_address(nullptr, buf, sizeof(buf)), "*None*");
  EXPECT_EQ(get_first_port_host_order(nullptr), 0);
}

// Bad ports, unresolvable hosts and mixed forms are refused with a reason.
TEST(AddressConf, BadInputIsRefused) {
  struct Case {
    const char* what;
    std::vector<Add> before;
    Add bad;
    const char* reason;
  };
  // The steps in `before` must succeed, so that only `bad` can be what is refused. The last two
  // cases show that single-line forms and blocks exclude each other in either order.
  const std::vector<Case> cases = {
      {"port zero", {}, {IPADDR::R_SINGLE_PORT, AF_INET, nullptr, "0"}, "service(0)"},
      {"port too large", {}, {IPADDR::R_MULTIPLE, AF_INET, "127.0.0.1", "70000"}, "service(70000)"},
      {"IPv4 text as IPv6", {}, {IPADDR::R_MULTIPLE, AF_INET6, "127.0.0.1", nullptr}, "hostname"},
      {"block after a port line",
       {{IPADDR::R_SINGLE_PORT, AF_INET, nullptr, "9200"}},
       {IPADDR::R_MULTIPLE, AF_INET, "127.0.0.1", nullptr},
       "cannot be mixed"},
      {"address line after a block",
       {{IPADDR::R_MULTIPLE, AF_INET, "127.0.0.1", nullptr}},
       {IPADDR::R_SINGLE_ADDR, AF_INET, "127.0.0.1", nullptr},
       "cannot be mixed"},
  };
  for (const auto& tc : cases) {
    dlist* list = nullptr;
    init_default_addresses(&list, 9101);
    char err[256];
    for (const auto& a : tc.before) {
      ASSERT_TRUE(add_address(&list, a.type, 9101, a.family, a.host, a.port, err, sizeof(err)));
    }
    EXPECT_FALSE(add_address(&list, tc.bad.type, 9101, tc.bad.family, tc.bad.host, tc.bad.port, err,
                             sizeof(err)))
        << tc.what;
    // Looks for a fragment only, so the rest of the wording may change without breaking the test.
    EXPECT_NE(std::string(err).find(tc.reason), std::string::npos) << tc.what << ": " << err;
    free_addresses(list);
  }
}

namespace {

// Global because the lexer's error callback has no argument for a test's own data.
// store_from_text() empties it before each run.
std::string g_scan_errors;

// The smallest daemon tables: store routines mark directives in this parse buffer.
RES g_parse_buffer;
const RES_KIND_ENTRY g_no_kinds[] = {{nullptr, nullptr, 0}};

void install_tables() {
  // Static, so the tables outlive this call and the address comparison below can tell that they
  // are already installed.
  static RES_TABLES tables = {g_no_kinds, 1,       1,       &g_parse_buffer, sizeof(g_parse_buffer),
                              nullptr,    nullptr, nullptr, nullptr,         nullptr};
  if (get_res_tables() != &tables) set_res_tables(&tables);
}

// Returns normally after recording the error, so a store routine carries on from its error call
// and has to end by itself. Several errors can pile up, one to a line.
void capture_error(const char* file, int line, LEX* lc, const char* msg, ...) {
  va_list ap;
  va_start(ap, msg);
  char buf[512];
  vsnprintf(buf, sizeof(buf), msg, ap);
  va_end(ap);
  g_scan_errors += buf;
  g_scan_errors += "\n";
}

// Runs a store routine on "keyword = <text>" in a scratch file, as the parser would after
// reading the keyword and the "=". Returns the list; errors land in g_scan_errors.
dlist* store_from_text(void (*store)(LEX*, RES_ITEM*, int, int), const std::string& text,
                       int default_port) {
  // mkdtemp() writes the unique suffix into this array, which must therefore be writable and
  // afterwards names the directory to remove.
  char tmpl[] = "/tmp/address_conf_XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/x.conf";
  FILE* f = fopen(path.c_str(), "w");
  fprintf(f, "%s\n", text.c_str());
  fclose(f);
  install_tables();
  // Clears the presence bits left by the previous case; otherwise the caller's check of
  // items_present could pass on an old mark.
  g_parse_buffer = RES{};
  dlist* list = nullptr;
  // The store routine starts from the default entry, which the directive is then expected to
  // change or replace.
  init_default_addresses(&list, default_port);
  RES_ITEM item{"xaddresses", store, &list, 0, RI_HAS_DEFAULT, default_port};
  g_scan_errors.clear();
  // Runs the routine for both parser passes, reopening the file so that each pass reads the same
  // text from its start. The list is kept between passes, so a routine that added entries in both
  // would show up: the four-entry block must give four entries, not eight.
  for (int pass = 1; pass <= 2; pass++) {
    LEX* lc = lex_open_file(nullptr, path.c_str(), capture_error);
    EXPECT_NE(lc, nullptr);
    store(lc, &item, 0, pass);
    // Whatever the routine left on the line must be only the line end.
    if (g_scan_errors.empty()) {
      EXPECT_EQ(lex_get_token(lc, T_NEXT_SIGNIFICANT), T_END_OF_FILE);
    }
    lex_close_file(lc);
  }
  // The file goes first, since rmdir() removes only an empty directory.
  unlink(path.c_str());
  rmdir(tmpl);
  return list;
}

}  // namespace

// The block grammar and the single-line forms, read from resource-file text.
TEST(AddressConf, StoreRoutinesReadResourceText) {
  struct Case {
    const char* what;
    void (*store)(LEX*, RES_ITEM*, int, int);
    const char* text;
    std::vector<std::string> want;  // empty: an error is expected
  };
  const std::vector<Case> cases = {
      {"block with every family", store_addresses,
       "{ ip = { addr = 127.0.0.1; port = 9103; }\n"
       "  ipv4 = { addr = 127.0.0.1 port = 9104 }\n"
       "  ipv6 = {\n    addr = ::1;\n    port = 9105;\n  }\n"
       "  ipv4 = { port = 9106 }\n}",
       {"127.0.0.1:9103", "127.0.0.1:9104", "::1:9105", "0.0.0.0:9106"}},
      {"host name and port on one line", store_addresses, "{ ipv4 = { addr = localhost port = 9107 } }",
       {"127.0.0.1:9107"}},
      {"block with the default port", store_addresses, "{ ipv4 = { addr = \"127.0.0.1\" } }",
       {"127.0.0.1:9103"}},
      {"address line", store_addresses_address, "127.0.0.1", {"127.0.0.1:9103"}},
      {"IPv6 address line", store_addresses_address, "::1", {"::1:9103"}},
      {"port line", store_addresses_port, "9200", {"0.0.0.0:9200"}},
      {"empty block", store_addresses, "{ }", {}},
      {"no block", store_addresses, "127.0.0.1", {}},
      {"unknown family", store_addresses, "{ ipx = { addr = 127.0.0.1 } }", {}},
      {"unknown word", store_addresses, "{ ip = { host = 127.0.0.1 } }", {}},
      {"two addresses", store_addresses, "{ ip = { addr = 127.0.0.1; addr = 127.0.0.2 } }", {}},
      {"bad port", store_addresses, "{ ip = { port = 0 } }", {}},
      {"unclosed block", store_addresses, "{ ip = { port = 9103 }", {}},
      {"bad port line", store_addresses_port, "99999", {}},
  };
  for (const auto& tc : cases) {
    dlist* list = store_from_text(tc.store, tc.text, 9103);
    // For refused text only the presence of an error is checked; what the list holds by then is
    // left open.
    if (tc.want.empty()) {
      EXPECT_NE(g_scan_errors, "") << tc.what;
    } else {
      EXPECT_EQ(g_scan_errors, "") << tc.what;
      EXPECT_EQ(entries(list), tc.want) << tc.what;
      // Bit 0 matches the item number that store_from_text() passes to the routine.
      EXPECT_TRUE(res_bit_is_set(0, g_parse_buffer.items_present)) << tc.what;
    }
    // The list is freed for refused text too, as it held at least the default entry when the
    // routine began.
    free_addresses(list);
  }
}
