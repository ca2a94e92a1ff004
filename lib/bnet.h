// Outgoing connections (IPv4 and IPv6) and address texts.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "lib/base.h"
#include "lib/bsock.h"

struct JCR;

// Connects to host:port (a name or an IPv4/IPv6 address; service, when given, names the
// port instead), trying every address of the host, again every retry_interval seconds
// until max_retry_time seconds have passed or the job is canceled. With verbose, each
// failed round is reported to the job as a warning. Returns the connection (who = name,
// host, port), or null after a fatal job message "Unable to connect to ...".
BSOCK* bnet_connect(JCR* jcr, int retry_interval, utime_t max_retry_time, const char* name,
                    const char* host, const char* service, int port, int verbose);

// Writes the numeric text of an address ("192.0.2.1", "2001:db8::1") into buf.
// Returns buf; "*unknown*" for an unknown family.
char* sockaddr_to_ascii(const sockaddr* sa, char* buf, int len);

// Port of an IPv4 or IPv6 address, host order; 0 for another family.
int sockaddr_get_port(const sockaddr* sa);
