// Listen-address lists: entries, name resolution, the address block grammar and store routines.
#include "lib/address_conf.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/lex.h"
#include "lib/message.h"
#include "lib/parse_conf.h"

// Turns listen-address settings, read as lexer tokens, into a dlist of heap-allocated IPADDR
// entries. The store routines parse one line or block and, in pass 1, hand the host and port texts
// to add_address; in other passes the tokens are only read and checked. add_address creates the
// list on first use, resolves the texts, and decides whether to append entries, skip duplicates,
// replace the default entry or edit the shared single one. It reports failure as text in errmsg,
// which the parsing layer passes on through scan_err, and free_addresses later deletes what it
// built.
IPADDR::IPADDR(int family) {
  saddr_.ss_family = static_cast<sa_family_t>(family == AF_INET6 ? AF_INET6 : AF_INET);
  // Zeroed storage is the "any" address of either family.
}

// The link is not copied, so a copy does not take over the original's place in a list.
IPADDR::IPADDR(const IPADDR& other) : saddr_(other.saddr_), type_(other.type_) {}

int IPADDR::get_port_host_order() const {
  if (saddr_.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&saddr_)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&saddr_)->sin_port);
}

void IPADDR::set_port_host_order(int port) {
  // The cast keeps the low 16 bits, so callers must pass 0..65535; 65537 would be stored as 1.
  uint16_t p = htons(static_cast<uint16_t>(port));
  if (saddr_.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&saddr_)->sin6_port = p;
  } else {
    reinterpret_cast<sockaddr_in*>(&saddr_)->sin_port = p;
  }
}

socklen_t IPADDR::get_sockaddr_len() const {
  return saddr_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void IPADDR::set_sockaddr(const sockaddr* sa, socklen_t len) {
  // Clearing first leaves no bytes of an earlier, longer address behind when an IPv4 address
  // replaces an IPv6 one. The port is replaced too, since it is part of sa.
  saddr_ = sockaddr_storage{};
  if (len > (socklen_t)sizeof(saddr_)) len = sizeof(saddr_);
  memcpy(&saddr_, sa, len);
}

void IPADDR::copy_addr(const IPADDR& other) {
  // The port lives inside saddr_, so it must be read before the assignment and written back
  // afterwards, through the layout of the new family. The entry's type and list link stay as they
  // were.
  int port = get_port_host_order();
  saddr_ = other.saddr_;
  set_port_host_order(port);
}

const char* IPADDR::get_address(char* buf, int len) const {
  const void* a = saddr_.ss_family == AF_INET6
                      ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&saddr_)->sin6_addr)
                      : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&saddr_)->sin_addr);
  if (len <= 0) return buf;
  // inet_ntop fails when buf is too short for the text; the caller then gets an empty string.
  if (!inet_ntop(saddr_.ss_family, a, buf, static_cast<socklen_t>(len))) buf[0] = 0;
  return buf;
}

namespace {

// Addresses of a host text for a family; an empty host gives the "any" address.
bool resolve(const char* host, int family, std::vector<IPADDR>* out, char* errmsg, int errlen) {
  // AF_UNSPEC falls to IPv4 here, so an "ip" entry without addr yields one IPv4 entry, not one per
  // family.
  if (!host || !*host) {
    out->emplace_back(family == AF_INET6 ? AF_INET6 : AF_INET);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type, getaddrinfo would return each address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) {
    snprintf(errmsg, static_cast<size_t>(errlen), "can't resolve hostname(%s) %s", host,
             gai_strerror(rc));
    return false;
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    IPADDR a(ai->ai_family);
    a.set_sockaddr(ai->ai_addr, ai->ai_addrlen);
    out->push_back(a);
  }
  freeaddrinfo(res);
  // Success guarantees at least one entry, which add_address relies on when it takes
  // found.front().
  if (out->empty()) {
    snprintf(errmsg, static_cast<size_t>(errlen), "can't resolve hostname(%s)", host);
    return false;
  }
  return true;
}

// A port text: a number 1..65535 or a TCP service name.
bool parse_port(const char* text, int* port, char* errmsg, int errlen) {
  char* end = nullptr;
  // strtol sets errno only on overflow and never clears it, so an old value would look like a
  // failure.
  errno = 0;
  long v = strtol(text, &end, 10);
  // The whole text must be digits to count as a number. "70000" is one, so it fails on range
  // without a service lookup, while "9101x" is looked up as a service name.
  if (end != text && *end == 0) {
    if (errno == 0 && v >= 1 && v <= 65535) {
      *port = static_cast<int>(v);
      return true;
    }
  } else {
    servent buf;
    servent* se = nullptr;
    char tmp[1024];
    // A name that is not found also returns 0, but with se null, so both tests are needed. s_port
    // is in network order.
    if (getservbyname_r(text, "tcp", &buf, tmp, sizeof(tmp), &se) == 0 && se) {
      *port = ntohs(static_cast<uint16_t>(se->s_port));
      return true;
    }
  }
  snprintf(errmsg, static_cast<size_t>(errlen), "can't resolve service(%s)", text);
  return false;
}

bool same_sockaddr(const IPADDR& a, const IPADDR& b) {
  // The two families differ in length, so memcmp runs only on addresses of the same family. The
  // port is compared as well: one host on two ports makes two distinct entries.
  return a.get_sockaddr_len() == b.get_sockaddr_len() &&
         memcmp(a.get_sockaddr(), b.get_sockaddr(), a.get_sockaddr_len()) == 0;
}

dlist* new_address_list() {
  static IPADDR probe(AF_INET);  // only gives the link's offset
  return new dlist(&probe, &probe.link);
}

}  // namespace

bool add_address(dlist** out, IPADDR::i_type type, int default_port, int family,
                 const char* host, const char* port_str, char* errmsg, int errlen) {
  errmsg[0] = 0;
  // The list is made before any check, so the caller owns *out even when the result is false.
  if (!*out) *out = new_address_list();
  dlist* addrs = *out;
  // Both line forms are stored as R_SINGLE so that the mixing test treats them as one type; given
  // still tells which half of the entry to write.
  const IPADDR::i_type given = type;
  // "xxxaddress" and "xxxport" lines describe one shared entry.
  if (type == IPADDR::R_SINGLE_PORT || type == IPADDR::R_SINGLE_ADDR) type = IPADDR::R_SINGLE;
  if (type != IPADDR::R_DEFAULT) {
    IPADDR* def = nullptr;
    IPADDR* a;
    foreach_dlist(a, addrs) {
      if (a->get_type() == IPADDR::R_DEFAULT) {
        def = a;
      } else if (a->get_type() != type) {
        snprintf(errmsg, static_cast<size_t>(errlen),
                 "the old style addresses cannot be mixed with new style");
        return false;
      }
    }
    // Removal waits until the walk is over, because the loop steps on from the current entry. A
    // mixing error also returns before this point, leaving the default entry in place.
    if (def) {
      addrs->remove(def);
      delete def;
    }
  }
  int port = default_port;
  if (port_str && *port_str && !parse_port(port_str, &port, errmsg, errlen)) return false;
  std::vector<IPADDR> found;
  // A port line carries no host, so nothing is resolved and found stays empty.
  if (given != IPADDR::R_SINGLE_PORT && !resolve(host, family, &found, errmsg, errlen)) {
    return false;
  }
  if (given == IPADDR::R_SINGLE_PORT || given == IPADDR::R_SINGLE_ADDR) {
    // Whichever single line comes first creates the entry, and the other changes only its own
    // half. With default port 9102, a port line of 9200 gives the "any" address on 9200; a later
    // address line swaps the address and keeps 9200. The reverse order ends the same.
    IPADDR* entry = static_cast<IPADDR*>(addrs->first());
    if (!entry) {
      entry = new IPADDR(AF_INET);
      entry->set_type(IPADDR::R_SINGLE);
      entry->set_port_host_order(default_port);
      addrs->append(entry);
    }
    if (given == IPADDR::R_SINGLE_PORT) entry->set_port_host_order(port);
    // Only the first resolved address is used, as the single form has just one entry.
    if (given == IPADDR::R_SINGLE_ADDR) entry->copy_addr(found.front());
    return true;
  }
  for (IPADDR& a : found) {
    a.set_type(type);
    a.set_port_host_order(port);
    bool dup = false;
    IPADDR* b;
    // The walk includes entries appended earlier in this loop, so a name that resolves to the same
    // address twice is added once.
    foreach_dlist(b, addrs) {
      if (same_sockaddr(a, *b)) dup = true;
    }
    if (!dup) addrs->append(new IPADDR(a));
  }
  return true;
}

void init_default_addresses(dlist** addr_list, int port) {
  char errmsg[256];
  if (!add_address(addr_list, IPADDR::R_DEFAULT, port, AF_INET, nullptr, nullptr, errmsg,
                   sizeof(errmsg))) {
    Emsg(MSG_ERROR, 0, "Can't add default address (%s)\n", errmsg);
  }
}

void free_addresses(dlist* addrs) {
  if (!addrs) return;
  IPADDR* a;
  // Taking the first entry until none is left avoids stepping on from a deleted one.
  while ((a = static_cast<IPADDR*>(addrs->first())) != nullptr) {
    addrs->remove(a);
    delete a;
  }
  delete addrs;
}

int get_first_port_host_order(dlist* addrs) {
  if (!addrs) return 0;
  IPADDR* a = static_cast<IPADDR*>(addrs->first());
  return a ? a->get_port_host_order() : 0;
}

const char* get_first_address(dlist* addrs, char* buf, int len) {
  IPADDR* a = addrs ? static_cast<IPADDR*>(addrs->first()) : nullptr;
  if (!a) {
    snprintf(buf, static_cast<size_t>(len), "*None*");
    return buf;
  }
  return a->get_address(buf, len);
}

namespace {

// The next token with line ends and lone ";" separators skipped.
int next_token(LEX* lc) {
  for (;;) {
    int t = lex_get_token(lc, T_NEXT_SIGNIFICANT);
    // The lexer's text stays in lc->str, so callers can read or report the returned token there.
    if (t == T_BARE_STRING && strcmp(lc->str, ";") == 0) continue;
    return t;
  }
}

bool is_value(int t) {
  return t == T_IDENT || t == T_BARE_STRING || t == T_NUMERAL || t == T_QUOTED_TEXT;
}

// Token text as a value; "addr = host;" leaves the ";" on an unquoted word.
std::string value_text(LEX* lc, int t) {
  std::string v(lc->str);
  // Just one ";" is dropped: "9102;" becomes "9102". Quoted text keeps its own.
  if (t != T_QUOTED_TEXT && !v.empty() && v.back() == ';') v.pop_back();
  return v;
}

bool is_ipv6_literal(const std::string& host) {
  in6_addr tmp;
  return inet_pton(AF_INET6, host.c_str(), &tmp) == 1;
}

// One "ip|ipv4|ipv6 = { addr = ...; port = ...; }" entry, its family word already read.
bool parse_entry(LEX* lc, dlist** out, int default_port, int pass) {
  int family;
  if (strcasecmp(lc->str, "ip") == 0) {
    family = AF_UNSPEC;
  } else if (strcasecmp(lc->str, "ipv4") == 0) {
    family = AF_INET;
  } else if (strcasecmp(lc->str, "ipv6") == 0) {
    family = AF_INET6;
  } else {
    scan_err(lc, "Expected a string [ip|ipv4|ipv6], got: %s", lc->str);
    return false;
  }
  if (next_token(lc) != T_EQUAL_SIGN) {
    scan_err(lc, "Expected a equal =, got: %s", lc->str);
    return false;
  }
  if (next_token(lc) != T_OPEN_BRACE) {
    scan_err(lc, "Expected a block begin { , got: %s", lc->str);
    return false;
  }
  std::string host, port;
  bool have_host = false, have_port = false;
  int t;
  // An entry may be empty: "ipv6 = { }" leaves both strings empty and gives the IPv6 "any" address
  // on the default port.
  while ((t = next_token(lc)) != T_CLOSE_BRACE) {
    bool is_port = t == T_IDENT && strcasecmp(lc->str, "port") == 0;
    bool is_addr = t == T_IDENT && strcasecmp(lc->str, "addr") == 0;
    if (!is_port && !is_addr) {
      scan_err(lc, "Expected a identifier [addr|port], got: %s", lc->str);
      return false;
    }
    if ((is_port && have_port) || (is_addr && have_host)) {
      scan_err(lc, is_port ? "Only one port per address block" : "Only one addr per address block");
      return false;
    }
    if (next_token(lc) != T_EQUAL_SIGN) {
      scan_err(lc, "Expected a equal =, got: %s", lc->str);
      return false;
    }
    t = next_token(lc);
    if (!is_value(t)) {
      scan_err(lc, is_port ? "Expected a number or a string, got: %s"
                           : "Expected an IP number or a hostname, got: %s",
               lc->str);
      return false;
    }
    (is_port ? port : host) = value_text(lc, t);
    (is_port ? have_port : have_host) = true;
  }
  // Outside pass 1 the syntax has been checked, but no name is resolved and the list is untouched.
  if (pass != 1) return true;
  char err[256];
  if (!add_address(out, IPADDR::R_MULTIPLE, default_port, family, host.c_str(), port.c_str(), err,
                   sizeof(err))) {
    scan_err(lc, "Can't add hostname(%s) and port(%s) to addrlist (%s)", host.c_str(), port.c_str(),
             err);
    return false;
  }
  return true;
}

// Reads the value of a single-line form; false after a reported error.
bool read_single_value(LEX* lc, std::string* v) {
  int t = next_token(lc);
  if (!is_value(t)) {
    scan_err(lc, "Expected an IP number, a hostname or a port, got: %s", lc->str);
    return false;
  }
  *v = value_text(lc, t);
  return true;
}

// "xxxaddress = host" or "xxxport = port": one value for the shared single entry.
void store_single_form(LEX* lc, RES_ITEM* item, int index, int pass, IPADDR::i_type type) {
  std::string value;
  if (!read_single_value(lc, &value)) return;
  if (pass == 1) {
    bool is_addr = type == IPADDR::R_SINGLE_ADDR;
    // An IPv6 literal would fail to resolve under AF_INET, so it picks its own family. A host name
    // on this line resolves to IPv4 only.
    int family = is_addr && is_ipv6_literal(value) ? AF_INET6 : AF_INET;
    char err[256];
    if (!add_address(static_cast<dlist**>(item->target), type, item->default_value, family,
                     is_addr ? value.c_str() : nullptr, is_addr ? nullptr : value.c_str(), err,
                     sizeof(err))) {
      scan_err(lc, "can't add %s (%s) to addrlist (%s)", is_addr ? "address" : "port",
               value.c_str(), err);
      return;
    }
  }
  // Reached in every pass, but only on success: after an error the item is not marked present.
  scan_to_eol(lc);
  set_item_present(index);
}

}  // namespace

bool parse_address_block(LEX* lc, dlist** out, int default_port, int pass) {
  if (next_token(lc) != T_OPEN_BRACE) {
    scan_err(lc, "Expected a block begin { , got: %s", lc->str);
    return false;
  }
  // The first token is read ahead of the loop to refuse "{ }"; the loop then starts with a family
  // word already in lc->str, as parse_entry expects.
  int t = next_token(lc);
  if (t == T_CLOSE_BRACE) {
    scan_err(lc, "Empty addr block is not allowed");
    return false;
  }
  do {
    if (t != T_IDENT && t != T_BARE_STRING) {
      scan_err(lc, "Expected a string, got: %s", lc->str);
      return false;
    }
    // Entries added before a failing one stay in the list.
    if (!parse_entry(lc, out, default_port, pass)) return false;
    t = next_token(lc);
  } while (t != T_CLOSE_BRACE);
  return true;
}

void store_addresses(LEX* lc, RES_ITEM* item, int index, int pass) {
  // item->target must point to a dlist* field, since the cast cannot check it.
  if (!parse_address_block(lc, static_cast<dlist**>(item->target), item->default_value, pass)) {
    return;
  }
  scan_to_eol(lc);
  set_item_present(index);
}

void store_addresses_address(LEX* lc, RES_ITEM* item, int index, int pass) {
  store_single_form(lc, item, index, pass, IPADDR::R_SINGLE_ADDR);
}

void store_addresses_port(LEX* lc, RES_ITEM* item, int index, int pass) {
  store_single_form(lc, item, index, pass, IPADDR::R_SINGLE_PORT);
}
