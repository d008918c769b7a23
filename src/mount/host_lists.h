// Which callers a host list of the exports file names.
//
// A host text is an IPv4 address pattern when it has exactly four parts separated by dots, each
// "*" or a decimal number (read like strtol: blanks and a sign may stand before the digits):
// "10.0.0.*" and "10.0.*.*" are patterns, "10.0.*" is not. Every other text is a machine name.
//
// A caller is matched by the source address of its request, never by the machine name it
// writes into its credential (any client can claim any name there):
//   pattern  every numeric part not below 0 must equal the address byte; "*" and negative
//            parts match any byte; parts above 255 match nothing.
//   name     the address must be one of the name's IPv4 addresses, looked up once when the
//            exports are loaded (resolveExportHosts). A name without addresses matches nobody.
#pragma once

#include <cstdint>

#include "mount/export_table.h"

struct AddressPattern {
    bool any[4];
    long value[4];  // when not any
};

// True, with the four parts in *pattern, when the text is an address pattern.
bool parseAddressPattern(const char* text, AddressPattern* pattern);
// True when the address (network order) agrees with every part of the pattern.
bool addressMatches(const AddressPattern& pattern, const uint8_t address[4]);
// True when the caller's address matches one of the list's hosts; an empty list matches
// nobody.
bool hostMatches(const HostList& list, const uint8_t callerAddress[4]);

// The name lookup used by resolveExportHosts: writes at most `max` IPv4 addresses of the name
// and returns how many. platform::resolveHostIPv4 unless a test puts its own answers here.
using HostResolver = uint32_t (*)(const char* name, uint8_t (*addresses)[4], uint32_t max);
extern HostResolver hostResolver;

// True when the text can be a machine name worth a lookup: 1 to 253 letters, digits, '-', '_'
// and '.', not made of digits and dots alone (such a text is a malformed address, which the
// host's resolver would read as a shortened numeric address).
bool looksLikeMachineName(const char* text);

// Fills `resolved` (allocated by the loader, one element per host) of every host list of the
// first `count` records: patterns get their parsed parts; each distinct machine name is looked
// up once through hostResolver and its answer shared by every list that names it. Each name
// without an address is reported once with platform::writeNotice. hostMatches then reads no
// text for these lists (a list not prepared so is parsed as it is matched).
void resolveExportHosts(ExportRecord* records, uint32_t count);
