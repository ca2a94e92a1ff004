// Listen-address lists (IPADDR entries in a dlist) and their resource-file store routines.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "lib/dlist.h"

// Default ports of the three daemons.
constexpr int DIRECTOR_DEFAULT_PORT = 9101;
constexpr int FILED_DEFAULT_PORT = 9102;
constexpr int STORAGE_DEFAULT_PORT = 9103;

struct s_lex_context;
typedef struct s_lex_context LEX;
struct RES_ITEM;

// One listen address with its port.
class IPADDR {
 public:
  // How the entry was given: the default entry, "xxxaddress" / "xxxport" lines (which
  // share one entry), or an "xxxaddresses" block (any number of entries).
  enum i_type { R_SINGLE, R_SINGLE_PORT, R_SINGLE_ADDR, R_MULTIPLE, R_DEFAULT, R_EMPTY };

  explicit IPADDR(int family);  // the "any" address of the family, port 0
  IPADDR(const IPADDR& other);
  IPADDR& operator=(const IPADDR&) = delete;

  i_type get_type() const { return type_; }
  void set_type(i_type t) { type_ = t; }
  int get_family() const { return saddr_.ss_family; }
  int get_port_host_order() const;
  void set_port_host_order(int port);
  const sockaddr* get_sockaddr() const { return reinterpret_cast<const sockaddr*>(&saddr_); }
  socklen_t get_sockaddr_len() const;
  // Replaces the whole address with sa (IPv4 or IPv6, len bytes).
  void set_sockaddr(const sockaddr* sa, socklen_t len);
  // Replaces the address (and family) with other's, keeping this entry's port.
  void copy_addr(const IPADDR& other);
  // Numeric text of the address into buf; returns buf.
  const char* get_address(char* buf, int len) const;

  dlink link;  // list link

 private:
  sockaddr_storage saddr_{};
  i_type type_ = R_EMPTY;
};

// Adds addresses to *out (made when null), as a store routine does. type is R_DEFAULT,
// R_SINGLE_PORT ("xxxport"), R_SINGLE_ADDR ("xxxaddress") or R_MULTIPLE (one block
// entry); family AF_INET, AF_INET6 or AF_UNSPEC (every address of the name). An empty
// host means the "any" address; an empty port_str means default_port. Lines of the
// single forms and blocks cannot be mixed; a non-default entry replaces the default one.
// Duplicates are skipped. False with the reason in errmsg (errlen bytes).
bool add_address(dlist** out, IPADDR::i_type type, int default_port, int family,
                 const char* host, const char* port_str, char* errmsg, int errlen);

// Makes *addr_list hold the default entry: the IPv4 "any" address with port.
void init_default_addresses(dlist** addr_list, int port);

// Frees a list and its entries. Null is allowed.
void free_addresses(dlist* addrs);

// Port of the first entry, host order; 0 for an empty or null list.
int get_first_port_host_order(dlist* addrs);

// Numeric text of the first entry's address into buf; "*None*" for an empty list.
const char* get_first_address(dlist* addrs, char* buf, int len);

// Reads an address block "{ ip = { addr = a; port = p; } ipv4 = {...} ipv6 = {...} }"
// from the lexer (the "=" already read) and, in pass 1, adds its entries to *out with
// default_port for a block without a port. In pass 2 it only reads the tokens. Errors go
// through the lexer's scan-error handler; returns false after one.
bool parse_address_block(LEX* lc, dlist** out, int default_port, int pass);

// Store routines for "xxxaddresses", "xxxaddress" and "xxxport" lines; the target is a
// dlist* field and the row's default_value is the default port.
void store_addresses(LEX* lc, RES_ITEM* item, int index, int pass);
void store_addresses_address(LEX* lc, RES_ITEM* item, int index, int pass);
void store_addresses_port(LEX* lc, RES_ITEM* item, int index, int pass);
