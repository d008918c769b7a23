// MOUNT procedures called directly, with the caller's address and credential set as the
// dispatcher sets them: the root handle's bytes, name and host matching, the per-client mount
// list, and the DUMP and EXPORT lists with their size limit.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mount_fixture.h"
#include "platform/xdr.h"
#include "rpc/mount_records.h"
#include "rpc/server_state.h"

namespace mount_test {
namespace {

using MountPairs = std::vector<std::pair<std::string, std::string>>;

// Calls the MOUNT procedure functions directly, with the globals that the procedures read pointing
// at members of this fixture.
class MountProcedures : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        callFrom("testhost", {127, 0, 0, 1});
    }
    // Clears the global pointers before the fixture's members they point at are destroyed.
    void TearDown() override {
        currentMountTransport = nullptr;
        currentMountCredential = nullptr;
        MountTest::TearDown();
    }

    // The next calls come from this address, with AUTH_UNIX naming the machine (or AUTH_NULL
    // when machine is null).
    void callFrom(const char* machine, Address address) {
        transport_ = RpcTransport{};
        std::memcpy(transport_.caller.address, address.data(), 4);
        currentMountTransport = &transport_;
        credential_ = AuthUnixCredential{};
        // snprintf cuts a name to the credential's buffer, which is how the 100-character name
        // later becomes 63 characters.
        if (machine != nullptr)
            std::snprintf(credential_.machineName, sizeof credential_.machineName, "%s", machine);
        currentMountCredential = machine != nullptr ? &credential_ : nullptr;
    }

    // The procedures take a non-const dirpath, so the path is copied; the reply is read as an
    // fhstatus by value.
    static fhstatus mnt(const std::string& path) {
        std::string copy = path;
        dirpath argument = copy.data();
        return *static_cast<fhstatus*>(mountprocMnt(&argument, nullptr));
    }
    // UMNT is expected to return a reply even for unknown paths or callers.
    static void umnt(const std::string& path) {
        std::string copy = path;
        dirpath argument = copy.data();
        EXPECT_NE(mountprocUmnt(&argument, nullptr), nullptr);
    }
    static void umntall() { EXPECT_NE(mountprocUmntall(nullptr, nullptr), nullptr); }
    // Follows the nextentry chain of the DUMP reply into host and directory pairs.
    static MountPairs dump() {
        MountPairs out;
        for (mountbody* m = *static_cast<mountlist*>(mountprocDump(nullptr, nullptr)); m != nullptr;
             m = m->nextentry)
            out.emplace_back(m->hostname, m->directory);
        return out;
    }
    static std::vector<std::pair<std::string, std::vector<std::string>>> exportList(
        bool all = false) {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        void* reply =
            all ? mountprocExportall(nullptr, nullptr) : mountprocExport(nullptr, nullptr);
        // Each export node carries its own chain of group names, collected in order.
        for (exportnode* e = *static_cast<exports*>(reply); e != nullptr; e = e->ex_next) {
            std::vector<std::string> groups;
            for (groupnode* g = e->ex_groups; g != nullptr; g = g->gr_next)
                groups.emplace_back(g->gr_name);
            out.emplace_back(e->ex_dir, groups);
        }
        return out;
    }
    // Bytes that the reply takes on the wire.
    template <typename Record>
    static uint32_t encodedSize(bool (*codec)(XDR*, Record*), Record* record) {
        // A static 64 KiB buffer, reused by every call, so the encoded size is measured without a
        // large stack array.
        static uint8_t buffer[65536];
        XDR xdrs;
        xdrEncodeStream(&xdrs, buffer, sizeof buffer);
        EXPECT_TRUE(codec(&xdrs, record));
        // pos is the number of bytes the codec wrote into the stream.
        return xdrs.pos;
    }

    RpcTransport transport_{};
    AuthUnixCredential credential_{};
};

struct HandleCase {
    const char* options;  // after "C:\d "
    uint32_t word3, word4, word5;
};

// word3 holds anon in its low 16 bits with 2 in the top byte for read-only, word4 holds uid | gid
// << 16, and word5 holds umask | dmask << 16 plus 0x8000 for uc or 0x4000 for lc.
TEST_F(MountProcedures, RootHandleCarriesTheExportOptions) {
    knownNames["trusted"] = {{127, 0, 0, 1}};
    // For example, anon=-2 gives 0xFFFE, uid=70000 wraps to 4464, and the octal masks 022 and 0755
    // fill the two halves of word5.
    const std::vector<HandleCase> cases = {
        {"", 0x0000FFFF, 0, 0},
        {"-anon=-2,ro,uid=70000,gid=5,umask=022,dmask=0755,uc", 0x0200FFFE,
         (70000 & 0xFFFF) | (5u << 16), 022 | (0755u << 16) | 0x8000},
        {"-lc,umask=1777,dmask=7777", 0x0000FFFF, 0, 0777 | (0777u << 16) | 0x4000},
        {"-root=127.0.0.*,anon=7", 0, 0, 0},
        {"-root=trusted", 0, 0, 0},
        {"-root=10.0.0.1,anon=7", 7, 0, 0},
        {"-ro,rw=127.0.0.1", 0x0000FFFF, 0, 0},
        {"-ro,rw=127.0.0.1,ro=127.0.0.*", 0x0200FFFF, 0, 0},
        {"-ro=trusted", 0x0200FFFF, 0, 0},
        {"-ro,rw=10.0.0.1", 0x0200FFFF, 0, 0},
    };
    for (const HandleCase& c : cases) {
        SCOPED_TRACE(c.options);
        // The namespace and mount list are reset for each case, since SetUp ran only once.
        resetNamespace();
        mountList = MountList{};
        // Puts a blank between "C:\d" and the options only when there are options, so the empty
        // case is a bare name.
        loadOk(std::string("C:\\d") + (c.options[0] != '\0' ? " " : "") + c.options + "\n");
        const fhstatus reply = mnt("C:\\d");
        ASSERT_EQ(reply.status, 0u);
        const uint32_t* w = reply.directory.words;
        EXPECT_EQ(w[0], exportTable.records[0].rootWord);
        EXPECT_EQ(w[1], 0u);
        EXPECT_EQ(w[2], 0u);
        EXPECT_EQ(w[3], c.word3);
        EXPECT_EQ(w[4], c.word4);
        EXPECT_EQ(w[5], c.word5);
        EXPECT_EQ(w[6], 0u);
        EXPECT_EQ(w[7], 1u);
    }
}

TEST_F(MountProcedures, ClaimedMachineNameEarnsNothing) {
    knownNames["trusted"] = {{127, 0, 0, 1}};
    loadOk("C:\\d -access=trusted,root=trusted,anon=9\n");
    callFrom("trusted", {127, 0, 0, 9});
    EXPECT_EQ(mnt("C:\\d").status, 13u);
    EXPECT_TRUE(dump().empty()) << "a refused MNT records nothing";
    callFrom("someone-else", {127, 0, 0, 1});
    const fhstatus reply = mnt("C:\\d");
    ASSERT_EQ(reply.status, 0u);
    // A different claimed name from trusted's real address still gets root treatment, so word3's
    // anon half is 0, not 9.
    EXPECT_EQ(reply.directory.words[3] & 0xFFFF, 0u) << "root= by address";
}

TEST_F(MountProcedures, ExportNamesMatchExactlyOrIgnoringCaseWhenSet) {
    loadOk("C:\\data\n");
    EXPECT_EQ(mnt("C:\\data").status, 0u);
    // Subdirectories, different case and prefixes of an export name all get status 2 while case is
    // not ignored.
    EXPECT_EQ(mnt("C:\\data\\sub").status, 2u);
    EXPECT_EQ(mnt("c:\\DATA").status, 2u);
    EXPECT_EQ(mnt("C:\\dat").status, 2u);
    ignoreCaseSetting = 1;
    EXPECT_EQ(mnt("c:\\DATA").status, 0u);
    // UMNT compares exactly, whatever the setting.
    umnt("c:\\DATA");
    // The case-differing UMNT left the record, so only the exact name removes it.
    EXPECT_EQ(dump(), (MountPairs{{"testhost", "C:\\data"}}));
    umnt("C:\\data");
    EXPECT_TRUE(dump().empty());
}

// Each caller's mounts are kept under its machine name; repeated mounts of one export do not add a
// second pair.
TEST_F(MountProcedures, EveryClientKeepsItsOwnMounts) {
    loadOk("C:\\e0\nC:\\e1\nC:\\e2\n");
    callFrom("alpha", {127, 0, 0, 1});
    ASSERT_EQ(mnt("C:\\e0").status, 0u);
    ASSERT_EQ(mnt("C:\\e2").status, 0u);
    ASSERT_EQ(mnt("C:\\e0").status, 0u);  // again: one element
    callFrom("beta", {127, 0, 0, 2});
    ASSERT_EQ(mnt("C:\\e1").status, 0u);
    EXPECT_EQ(dump(), (MountPairs{{"alpha", "C:\\e0"}, {"alpha", "C:\\e2"}, {"beta", "C:\\e1"}}));

    umnt("C:\\e0");    // beta never mounted e0
    umnt("C:\\none");  // unknown path
    EXPECT_EQ(dump().size(), 3u);
    callFrom("alpha", {127, 0, 0, 1});
    umnt("C:\\e0");
    EXPECT_EQ(dump(), (MountPairs{{"alpha", "C:\\e2"}, {"beta", "C:\\e1"}}));
    callFrom("gamma", {127, 0, 0, 3});
    umntall();  // gamma has no record
    EXPECT_EQ(dump().size(), 2u);
    callFrom("beta", {127, 0, 0, 2});
    umntall();
    EXPECT_EQ(dump(), (MountPairs{{"alpha", "C:\\e2"}}));
    callFrom("alpha", {127, 0, 0, 1});
    umnt("C:\\e2");  // the last bit: the record goes
    // Removing a client's last mount removes its whole record, so the list count drops to zero.
    EXPECT_EQ(mountList.count, 0u);
    EXPECT_TRUE(dump().empty());
}

TEST_F(MountProcedures, CallerNamesWithoutCredentialAndTooLong) {
    loadOk("C:\\d\n");
    callFrom(nullptr, {127, 0, 0, 1});
    // Without a credential the caller is recorded under the name "cnc".
    ASSERT_EQ(mnt("C:\\d").status, 0u);
    const std::string longName(100, 'n');
    callFrom(longName.c_str(), {127, 0, 0, 2});
    ASSERT_EQ(mnt("C:\\d").status, 0u);
    EXPECT_EQ(dump(), (MountPairs{{"cnc", "C:\\d"}, {std::string(63, 'n'), "C:\\d"}}));
    umntall();  // the long name finds its cut record
    EXPECT_EQ(dump(), (MountPairs{{"cnc", "C:\\d"}}));
}

// 65 clients mount against a 64-record list, so client0, the oldest, is dropped and the rest keep
// their order.
TEST_F(MountProcedures, FullListDropsTheOldestClient) {
    loadOk("C:\\d\n");
    for (int i = 0; i <= 64; ++i) {
        callFrom(("client" + std::to_string(i)).c_str(), {127, 0, 0, 1});
        ASSERT_EQ(mnt("C:\\d").status, 0u);
    }
    ASSERT_EQ(mountList.count, 64u);
    const MountPairs listed = dump();
    ASSERT_EQ(listed.size(), 64u);
    EXPECT_EQ(listed.front().first, "client1");
    EXPECT_EQ(listed.back().first, "client64");
}

TEST_F(MountProcedures, SharedExportNameUsesItsFirstExport) {
    loadOk("C:\\d -ro\nC:\\d\n");
    const fhstatus reply = mnt("C:\\d");
    ASSERT_EQ(reply.status, 0u);
    // Both lines are named "C:\d"; MNT uses the first, so the read-only mark 2 appears in word3's
    // top byte.
    EXPECT_EQ(reply.directory.words[3] >> 24, 2u) << "the first, read-only export";
    EXPECT_EQ(mountList.records[0].mounted, 1u);
    // The value is a set of bits, one per export; 3 marks both exports, and the UMNT clears the
    // first one's bit, leaving 2.
    mountList.records[0].mounted = 3;  // as if both were mounted
    umnt("C:\\d");
    EXPECT_EQ(mountList.records[0].mounted, 2u);
}

TEST_F(MountProcedures, ExportListsAccessHostsAsWritten) {
    EXPECT_TRUE(exportList().empty());
    loadOk("C:\\a -access=127.0.0.*:lab1,root=r\nC:\\b -ro\n");
    // The list carries only access hosts as written, not root hosts; an export without access= has
    // no groups.
    EXPECT_EQ(exportList(), (std::vector<std::pair<std::string, std::vector<std::string>>>{
                                {"C:\\a", {"127.0.0.*", "lab1"}}, {"C:\\b", {}}}));
    // EXPORTALL returns an empty list even while exports are loaded.
    EXPECT_TRUE(exportList(true).empty()) << "EXPORTALL";
}

TEST_F(MountProcedures, ListRepliesStayWithinTheirBudgetAndListElementsWhole) {
    // 32 exports with long names and long host lists, mounted by 64 clients. The first
    // export's host text is more than a reply can carry: it is left out, later ones are not.
    std::string text = "C:\\first -access=" + std::string(300, 'z') + "\nC:\\second\n";
    const std::string hosts = "127.0.0.1:" + std::string(200, 'h');
    for (int i = 0; i < 30; ++i) {
        char name[16];
        // Names run from C:\00 to C:\29, each padded with 150 x's.
        std::snprintf(name, sizeof name, "C:\\%02d", i);
        text += name + std::string(150, 'x') + " -access=" + hosts + "\n";
    }
    loadOk(text);
    ASSERT_EQ(exportTable.count, 32u);

    auto exported = *static_cast<exports*>(mountprocExport(nullptr, nullptr));
    // Measures the EXPORT reply as it would be encoded on the wire.
    const uint32_t exportBytes = encodedSize(xdr_exports, &exported);
    EXPECT_LE(exportBytes, kListReplyBudget);
    const auto listed = exportList();
    ASSERT_GE(listed.size(), 2u);
    // The first export, whose 300-character host cannot fit, is left out, and listing continues
    // with the next one.
    EXPECT_EQ(listed[0].first, "C:\\second");
    for (size_t i = 1; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].second.size(), 2u) << "hosts never shortened";
    }
    // Adding the next export that was left out would pass the budget.
    EXPECT_GT(exportBytes + 4 + (4 + 156) + (4 + 4 + 12) + (4 + 4 + 200) + 4, kListReplyBudget);

    for (int c = 0; c < 64; ++c) {
        callFrom(("client" + std::to_string(c)).c_str(), {127, 0, 0, 1});
        // Each of the 64 clients mounts exports 1 to 31, 1984 mounts in total, so the DUMP reply
        // must also be cut short.
        for (uint32_t e = 1; e < 32; ++e) ASSERT_EQ(mnt(exportTable.records[e].name).status, 0u);
    }
    auto mounts = *static_cast<mountlist*>(mountprocDump(nullptr, nullptr));
    EXPECT_LE(encodedSize(xdr_mountlist, &mounts), kListReplyBudget);
    const MountPairs pairs = dump();
    ASSERT_FALSE(pairs.empty());
    // Mounts are cut from the end, so client0's first mount, C:\second, still heads the list.
    EXPECT_EQ(pairs.front(), (std::pair<std::string, std::string>{"client0", "C:\\second"}));
}

}  // namespace
}  // namespace mount_test
