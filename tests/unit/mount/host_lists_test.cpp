// Host lists: address patterns, and machine names matched by the addresses they had at load
// time (through the test's own resolver; only "localhost" ever reaches the real one).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mount_fixture.h"

namespace mount_test {
namespace {

// One text tried as an address pattern, plus one address to match it against when the text is
// recognised as a pattern.
struct PatternCase {
    const char* text;
    bool isPattern;
    uint8_t address[4];  // an address to try
    bool matches;        // when it is a pattern
};

TEST(AddressPattern, RecognisesAndMatches) {
    const std::vector<PatternCase> cases = {
        {"10.0.0.*", true, {10, 0, 0, 7}, true},
        {"10.0.0.*", true, {10, 0, 1, 7}, false},
        {"10.0.*.*", true, {10, 0, 9, 9}, true},
        {"*.*.*.*", true, {1, 2, 3, 4}, true},
        {"127.0.0.1", true, {127, 0, 0, 1}, true},
        {"127.0.0.1", true, {127, 0, 0, 9}, false},
        {"10.-1.0.1", true, {10, 77, 0, 1}, true},   // a negative part matches every byte
        {" 10.+0.0.1", true, {10, 0, 0, 1}, true},   // blanks and signs as strtol reads them
        {"10.0.0.256", true, {10, 0, 0, 0}, false},  // above 255 never matches
        {"10.0.*", false, {}, false},                // three parts: a machine name
        {"10.0.0.1.5", false, {}, false},
        {"10.0.0.", false, {}, false},
        {"10..0.1", false, {}, false},
        {"10.0.0.*x", false, {}, false},
        {"*x.0.0.1", false, {}, false},
        {"10.0.0.1 ", false, {}, false},
        {"", false, {}, false},
        {"alpha", false, {}, false},
    };
    for (const PatternCase& c : cases) {
        // Zeroed for each case, so that no earlier parse can leak into a result.
        AddressPattern pattern{};
        // A text is a pattern only when it has exactly four dot-separated parts, each a number or
        // "*"; anything else returns false and is later treated as a machine name.
        EXPECT_EQ(parseAddressPattern(c.text, &pattern), c.isPattern) << '"' << c.text << '"';
        // Matching is checked only for recognised patterns; the address in the other cases is left
        // empty.
        if (c.isPattern) {
            EXPECT_EQ(addressMatches(pattern, c.address), c.matches) << c.text;
        }
    }
}

// The loader prepares every host of a list once, so that matching reads no text: a prepared
// list answers exactly as the text itself does, for each pattern case above. (The fixture's
// resolver answers names; "alpha" has no address.)
TEST_F(MountTest, PreparedHostListsMatchAsTheirText) {
    // Includes non-patterns such as "10.0.*" and "alpha", so the prepared form of a machine name
    // is checked as well as the prepared form of a pattern.
    const std::vector<std::string> texts = {"10.0.0.*",   "10.0.*.*",   "*.*.*.*",    "127.0.0.1",
                                            "10.-1.0.1",  " 10.+0.0.1", "10.0.0.256", "10.0.*",
                                            "10.0.0.1.5", "alpha"};
    const std::vector<std::vector<uint8_t>> addresses = {
        {10, 0, 0, 7}, {10, 0, 1, 7}, {10, 0, 9, 9}, {127, 0, 0, 1},      {10, 77, 0, 1},
        {10, 0, 0, 1}, {10, 0, 0, 0}, {1, 2, 3, 4},  {255, 255, 255, 255}};
    for (const std::string& text : texts) {
        // The list holds mutable char pointers, so the text is copied into a writable string.
        std::string copy = text;
        char* hosts[] = {copy.data()};
        // A null address array leaves the list unprepared, so hostMatches must read the text
        // itself.
        HostList unprepared{1, hosts, nullptr};
        HostAddresses element{};
        // Same text, but with an element for the loader to fill in.
        HostList prepared{1, hosts, &element};
        ExportRecord record{};
        record.accessHosts = prepared;
        // Prepares the host lists of this one record; only accessHosts is non-empty here.
        resolveExportHosts(&record, 1);
        // Even "alpha", which the fixture's resolver cannot answer, must be marked prepared, so it
        // is not looked up again.
        ASSERT_TRUE(element.prepared) << text;
        for (const auto& address : addresses) {
            EXPECT_EQ(hostMatches(prepared, address.data()),
                      hostMatches(unprepared, address.data()))
                << '"' << text << "\" " << int(address[0]) << '.' << int(address[1]) << '.'
                << int(address[2]) << '.' << int(address[3]);
        }
    }
}

// Names made of letters, digits, dots, hyphens and underscores pass; blanks, colons, "!", empty
// text and dotted-number forms are never sent to a resolver.
TEST(MachineNameText, OnlyPlausibleNamesAreLookedUp) {
    for (const char* name : {"localhost", "lab-1.example", "x_y", "a1"})
        EXPECT_TRUE(looksLikeMachineName(name)) << name;
    for (const char* text : {"", "lab 1", "10.0", "10.0.*", "1.2.3.4.5", "a:b", "host!"})
        EXPECT_FALSE(looksLikeMachineName(text)) << text;
    // Otherwise plausible, so the 254-character length alone is what refuses it.
    EXPECT_FALSE(looksLikeMachineName(std::string(254, 'a').c_str()));
}

TEST(RealResolver, AnswersLocalhostFromTheHostsFile) {
    uint8_t addresses[kMaxHostAddresses][4];
    // Goes to the real platform resolver, not the fixture's table, so the system's own answer for
    // "localhost" is needed.
    const uint32_t count = platform::resolveHostIPv4("localhost", addresses, kMaxHostAddresses);
    ASSERT_GE(count, 1u);
    bool loopback = false;
    // Passes if any of the returned addresses is in 127.x.x.x.
    for (uint32_t i = 0; i < count; ++i) loopback = loopback || addresses[i][0] == 127;
    EXPECT_TRUE(loopback);
    // Empty text resolves to no address.
    EXPECT_EQ(platform::resolveHostIPv4("", addresses, kMaxHostAddresses), 0u);
}

TEST_F(MountTest, NamesMatchByTheirLoadTimeAddressesOnly) {
    // lab1 has two addresses, so the test can show that its second address matches too.
    knownNames["lab1"] = {{10, 1, 1, 1}, {10, 1, 1, 2}};
    knownNames["lab2"] = {{10, 2, 2, 2}};
    // ghost is unknown to the resolver, "lab 1" and "10.0" are not plausible names, and lab1 and
    // ghost each appear in two lists.
    loadOk("C:\\a -access=10.0.0.*:lab1:ghost,root=lab1:lab 1,ro=10.0\nC:\\b -rw=lab2:ghost\n");
    const ExportRecord& a = exportTable.records[0];
    const ExportRecord& b = exportTable.records[1];

    const uint8_t lab1Second[4] = {10, 1, 1, 2};
    const uint8_t inPattern[4] = {10, 0, 0, 9};
    const uint8_t outside[4] = {10, 0, 1, 1};
    const uint8_t lab2[4] = {10, 2, 2, 2};
    const uint8_t tenZero[4] = {10, 0, 0, 0};
    EXPECT_TRUE(hostMatches(a.accessHosts, lab1Second));
    EXPECT_TRUE(hostMatches(a.accessHosts, inPattern));
    EXPECT_FALSE(hostMatches(a.accessHosts, outside));
    EXPECT_TRUE(hostMatches(a.rootHosts, lab1Second));
    // root= lists only lab1 and "lab 1", so an address that matches only access's pattern is no
    // root host.
    EXPECT_FALSE(hostMatches(a.rootHosts, inPattern));
    EXPECT_FALSE(hostMatches(a.roHosts, tenZero)) << "10.0 is no shortened address";
    EXPECT_TRUE(hostMatches(b.rwHosts, lab2));
    EXPECT_FALSE(hostMatches(b.rwHosts, lab1Second));

    // Each distinct plausible name is asked once; "lab 1" and "10.0" are never asked.
    std::vector<std::string> asked = askedNames;
    // Sorted so the check does not depend on the order of lookups, only on which names were asked
    // and how often.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"ghost", "lab1", "lab2"}));
}

TEST_F(MountTest, EachUnresolvedNameIsNoticedOnceAtLoad) {
    knownNames["lab1"] = {{10, 1, 1, 1}};
    ::testing::internal::CaptureStderr();
    // ghost appears in three lists across two records, and the trailing colon in "ghost:bad host:"
    // adds an empty host.
    loadOk("C:\\a -access=ghost:lab1:10.0.0.*,root=ghost\nC:\\b -ro=ghost:bad host:\n");
    const std::string errors = ::testing::internal::GetCapturedStderr();
    auto occurrences = [&](const std::string& what) {
        size_t count = 0;
        for (size_t at = errors.find(what); at != std::string::npos; at = errors.find(what, at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(occurrences("host \"ghost\" has no IPv4 address; it matches no client\n"), 1u)
        << errors;
    EXPECT_EQ(occurrences("host \"bad host\" has no IPv4 address"), 1u) << errors;
    EXPECT_EQ(occurrences("host \"\" has no IPv4 address"), 1u) << errors;
    EXPECT_EQ(occurrences("lab1"), 0u) << errors;
    EXPECT_EQ(occurrences("10.0.0.*"), 0u) << errors;
    // Exactly three newlines means exactly three messages: one each for ghost, "bad host" and the
    // empty text.
    EXPECT_EQ(occurrences("\n"), 3u) << errors;

    const uint8_t anyone[4] = {0, 0, 0, 0};
    EXPECT_FALSE(hostMatches(exportTable.records[1].roHosts, anyone))
        << "an empty host text matches nobody";
}

}  // namespace
}  // namespace mount_test
