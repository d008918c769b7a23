/*
 * Decides whether a caller's IPv4 source address is named by an export host list, and prepares
 * those lists once after the exports load. resolveExportHosts walks every record's four lists. It
 * turns address-pattern texts into byte and mask fields and looks up each distinct machine name
 * once through hostResolver, copying that answer into every later element with the same text.
 * hostMatches then answers prepared elements from their fields alone. For an element left
 * unprepared it parses the text as a pattern, then falls back to any addresses already stored for
 * it.
 */
#include "mount/host_lists.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"

HostResolver hostResolver = platform::resolveHostIPv4;

// A '*' counts only when the separator follows it at once. Tracing "10.0.*": parts 0 and 1 read 10
// and 0, then part 2 finds '*' followed by NUL instead of '.', so the text is no pattern. An empty
// text fails at once on part 0.
bool parseAddressPattern(const char* text, AddressPattern* pattern) {
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        const char wanted = part < 3 ? '.' : '\0';
        if (*p == '\0') return false;
        if (*p == '*') {
            if (p[1] != wanted) return false;
            pattern->any[part] = true;
            pattern->value[part] = 0;
            // Steps over the star and its dot; after the last part p stays on the NUL.
            p += part < 3 ? 2 : 1;
            continue;
        }
        char* end = nullptr;
        const long value = std::strtol(p, &end, 10);
        if (end == p || *end != wanted) return false;  // no digits, or a bad separator
        pattern->any[part] = false;
        // Kept as a long and not clamped: negative parts and parts above 255 get their own meaning
        // when matched or prepared.
        pattern->value[part] = value;
        p = part < 3 ? end + 1 : end;
    }
    return true;
}

bool addressMatches(const AddressPattern& pattern, const uint8_t address[4]) {
    for (int part = 0; part < 4; ++part) {
        if (pattern.any[part] || pattern.value[part] < 0) continue;
        if (pattern.value[part] != address[part]) return false;  // above 255 never equal
    }
    return true;
}

namespace {

// A host prepared at load: no text is read.
bool preparedHostMatches(const HostAddresses& known, const uint8_t callerAddress[4]) {
    if (known.isPattern) {
        if (known.patternMatchesNone) return false;
        for (int part = 0; part < 4; ++part) {
            if ((known.patternMask & (1u << part)) != 0 &&
                known.patternBytes[part] != callerAddress[part])
                return false;
        }
        return true;
    }
    for (uint32_t a = 0; a < known.count; ++a) {
        if (std::memcmp(known.addresses[a], callerAddress, 4) == 0) return true;
    }
    return false;
}

// Fills the pattern fields of a host element from its text; false when it is no pattern.
bool preparePattern(const char* text, HostAddresses* known) {
    AddressPattern pattern;
    // Set even when the text turns out to be a machine name, so hostMatches never reparses this
    // element; resolveList fills in the addresses afterwards.
    known->prepared = true;
    known->isPattern = parseAddressPattern(text, &pattern);
    if (!known->isPattern) return false;
    known->patternMatchesNone = false;
    known->patternMask = 0;
    for (int part = 0; part < 4; ++part) {
        known->patternBytes[part] = 0;
        if (pattern.any[part] || pattern.value[part] < 0) continue;
        // Example "10.300.*.1": the mask gets bits 0 and 3 with bytes 10 and 1, and part 1 sets
        // patternMatchesNone, so no caller matches.
        if (pattern.value[part] > 255) {
            known->patternMatchesNone = true;
            continue;
        }
        known->patternMask = static_cast<uint8_t>(known->patternMask | (1u << part));
        known->patternBytes[part] = static_cast<uint8_t>(pattern.value[part]);
    }
    return true;
}

}  // namespace

bool hostMatches(const HostList& list, const uint8_t callerAddress[4]) {
    for (uint32_t i = 0; i < list.count; ++i) {
        // Any element the loader marked prepared, pattern or name, is answered without reading its
        // text.
        if (list.resolved != nullptr && list.resolved[i].prepared) {
            if (preparedHostMatches(list.resolved[i], callerAddress)) return true;
            continue;
        }
        AddressPattern pattern;
        if (parseAddressPattern(list.hosts[i], &pattern)) {
            if (addressMatches(pattern, callerAddress)) return true;
            continue;
        }
        // A list without a resolved array can only match through patterns; a name in it matches
        // nobody.
        if (list.resolved == nullptr) continue;
        const HostAddresses& known = list.resolved[i];
        for (uint32_t a = 0; a < known.count; ++a) {
            if (std::memcmp(known.addresses[a], callerAddress, 4) == 0) return true;
        }
    }
    return false;
}

bool looksLikeMachineName(const char* text) {
    const size_t length = std::strlen(text);
    // Empty host texts, such as the one between the colons of "a::b", fail here and get no lookup.
    if (length == 0 || length > 253) return false;
    bool onlyDigitsAndDots = true;
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
        if (!std::isdigit(c) && c != '.') onlyDigitsAndDots = false;
    }
    // "10.0.1" is made of digits and dots alone, so it gets no lookup; "host-1" does.
    return !onlyDigitsAndDots;
}

namespace {

// answer points into the resolved array of the list that first named the text; that array outlives
// the vector holding this entry.
struct KnownName {
    const char* text;
    const HostAddresses* answer;
};

void resolveList(HostList* list, std::vector<KnownName>* known) {
    if (list->resolved == nullptr) return;
    for (uint32_t i = 0; i < list->count; ++i) {
        HostAddresses* answer = &list->resolved[i];
        // Reset first, so a pattern, a name that is not looked up and a name the resolver answers
        // with nothing all end with no addresses.
        answer->count = 0;
        if (preparePattern(list->hosts[i], answer)) continue;

        // Names already seen in this load, in any list of any record, reuse the first answer, so
        // each distinct name is looked up and reported at most once.
        const KnownName* earlier = nullptr;
        for (const KnownName& name : *known) {
            if (std::strcmp(name.text, list->hosts[i]) == 0) {
                earlier = &name;
                break;
            }
        }
        if (earlier != nullptr) {
            *answer = *earlier->answer;
            continue;
        }
        if (looksLikeMachineName(list->hosts[i])) {
            uint32_t count = hostResolver(list->hosts[i], answer->addresses, kMaxHostAddresses);
            // A resolver that reports more than it may write is clamped to the array size.
            answer->count = count <= kMaxHostAddresses ? count : kMaxHostAddresses;
        }
        if (answer->count == 0) {
            char notice[512];
            std::snprintf(notice, sizeof notice,
                          "exports: host \"%.400s\" has no IPv4 address; it matches no client\n",
                          list->hosts[i]);
            platform::writeNotice(notice);
        }
        // Recorded even with no addresses, so a name that failed is neither looked up nor reported
        // again.
        known->push_back({list->hosts[i], answer});
    }
}

}  // namespace

// Lists are prepared record by record, access=, root=, ro= and rw= in that order, so the first use
// of a name in that order decides its lookup.
void resolveExportHosts(ExportRecord* records, uint32_t count) {
    std::vector<KnownName> known;
    for (uint32_t r = 0; r < count; ++r) {
        resolveList(&records[r].accessHosts, &known);
        resolveList(&records[r].rootHosts, &known);
        resolveList(&records[r].roHosts, &known);
        resolveList(&records[r].rwHosts, &known);
    }
}
