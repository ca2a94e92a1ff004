// Tests of listen-address lists: defaults, the single-line forms, blocks, and refused input.
#include "lib/address_conf.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// "address:port" of every entry, in order.
std::vector<std::string> entries(dlist* list) {
  std::vector<std::string> out;
  IPADDR* a;
  foreach_dlist(a, list) {
    char buf[64];
    out.push_back(std::string(a->get_address(buf, sizeof(buf))) + ":" +
                  std::to_string(a->get_port_host_order()));
  }
  return out;
}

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
    init_default_addresses(&list, 9101);
    char err[256];
    for (const auto& a : tc.adds) {
      ASSERT_TRUE(add_address(&list, a.type, 9101, a.family, a.host, a.port, err, sizeof(err)))
          << tc.what << ": " << err;
    }
    EXPECT_EQ(entries(list), tc.want) << tc.what;
    char buf[64];
    EXPECT_EQ(std::string(get_first_address(list, buf, sizeof(buf))) + ":" +
                  std::to_string(get_first_port_host_order(list)),
              tc.want.front())
        << tc.what;
    free_addresses(list);
  }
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
    EXPECT_NE(std::string(err).find(tc.reason), std::string::npos) << tc.what << ": " << err;
    free_addresses(list);
  }
}
