// The MOUNT service of the real server, over libnfs's raw MOUNT calls, showmount and hand-made
// datagrams: export names, host lists matched by source address, the root handle's bytes, the
// per-client mount list, EXPORT and EXPORTALL, and exports files that stop the server.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "namespace/file_handle.h"
#include "nfs_client.h"
#include "server_fixture.h"

namespace {

using MountPairs = std::vector<std::pair<std::string, std::string>>;
using ExportPairs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Runs a shell command with its standard error merged into the output and returns all that it
// printed. A command that cannot be started yields an empty string, and the exit status is
// dropped.
std::string runCommand(const std::string& command) {
    std::string output;
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
}

// A MOUNT client from the given source address, with AUTH_UNIX naming the machine.
struct MountClient {
    // Port 17 selects the UDP MOUNT port, and 6 is used elsewhere together with the TCP flag;
    // these are the IP protocol numbers. The credential then replaces RpcClient's default so that
    // mount records carry the given machine name, with uid and gid 0.
    MountClient(const ServerInstance& server, const char* source, const char* machine = "testhost")
        : rpc(server.mountPort(17), source) {
        rpc.useAuthUnix(machine, 0, 0);
    }
    RpcClient rpc;
};

// Each call opens a fresh client with its own socket bound to the source. A transport failure
// fails the test, but the status is still returned.
uint32_t mountStatus(const ServerInstance& server, const char* source, const std::string& path,
                     const char* machine = "testhost") {
    MountClient client(server, source, machine);
    const Reply reply = client.rpc.mnt(path);
    EXPECT_TRUE(reply.rpcOk) << reply.rpcError;
    return reply.status;
}

// Like mountStatus, but it also fails the test unless the status is 0, and it returns the 32-byte
// root handle from that MNT.
Handle mountHandle(const ServerInstance& server, const char* source, const std::string& path,
                   const char* machine = "testhost") {
    MountClient client(server, source, machine);
    const Reply reply = client.rpc.mnt(path);
    EXPECT_TRUE(reply.rpcOk) << reply.rpcError;
    EXPECT_EQ(reply.status, 0u) << path << " from " << source;
    return reply.handle;
}

// Anonymous uid (bytes 12-13) and export flags (byte 15) of a root handle.
uint32_t anonUidOf(const Handle& handle) {
    // Word 3 is read in host byte order. Its low 16 bits hold the anonymous uid and its top 8 bits
    // the flags, so -anon=-2 shows up as 0xFFFE.
    return handleWord(handle, 3) & 0xFFFF;
}
uint32_t flagsOf(const Handle& handle) {
    return handleWord(handle, 3) >> 24;
}

// Counts runs of characters other than '/', which is the depth of an absolute path. For example,
// "/tmp/x/data" has the runs "tmp", "x" and "data", giving 3. Repeated or trailing slashes add
// nothing.
int componentCount(const std::string& hostPath) {
    int count = 0;
    bool inName = false;
    for (char c : hostPath) {
        if (c != '/' && !inName) ++count;
        inName = c != '/';
    }
    return count;
}

TEST(Mount, ExportNamesMatchExactly) {
    ServerInstance server;
    const std::string data = server.makeDir("Data");
    server.makeDir("Data/sub");
    server.writeExports(data + "\n");
    ASSERT_TRUE(server.start()) << server.errors();
    EXPECT_EQ(mountStatus(server, "127.0.0.1", data), 0u);
    // Only the whole export name matches. A subdirectory, a different case, a trailing slash and
    // an unknown path all get status 2.
    EXPECT_EQ(mountStatus(server, "127.0.0.1", data + "/sub"), 2u);
    EXPECT_EQ(mountStatus(server, "127.0.0.1", server.path("data")), 2u);
    EXPECT_EQ(mountStatus(server, "127.0.0.1", data + "/"), 2u);
    EXPECT_EQ(mountStatus(server, "127.0.0.1", "/nonexistent"), 2u);
}

// nfs.cfg is read by the entry point before the mode is chosen.
TEST(Mount, IgnoreCaseSettingMatchesNamesWithoutRegardToCase) {
    ServerInstance server;
    const std::string data = server.makeDir("Data");
    server.writeExports(data + "\n");
    server.writeConfig("ignore_case = 1\n");
    ASSERT_TRUE(server.start()) << server.errors();
    // With ignore_case set, "data" and "DATA" both reach the export "Data", but a name below it
    // still does not.
    EXPECT_EQ(mountStatus(server, "127.0.0.1", server.path("data")), 0u);
    EXPECT_EQ(mountStatus(server, "127.0.0.1", server.path("DATA")), 0u);
    EXPECT_EQ(mountStatus(server, "127.0.0.1", server.path("data/sub")), 2u);

    // UMNT compares exactly: the record made through "DATA" stays.
    MountClient client(server, "127.0.0.1", "cased");
    ASSERT_EQ(client.rpc.mnt(server.path("DATA")).status, 0u);
    EXPECT_TRUE(client.rpc.umnt(server.path("DATA")).rpcOk);
    // The two mountStatus calls from "testhost" left a single record, and "cased" added a second.
    // Both hold the export's own spelling, data, so the UMNT of "DATA" removed nothing and two
    // remain.
    EXPECT_EQ(client.rpc.dump().mounts.size(), 2u);
    EXPECT_TRUE(client.rpc.umnt(data).rpcOk);
    EXPECT_EQ(client.rpc.dump().mounts, (MountPairs{{"testhost", data}}));
}

TEST(Mount, HostListsMatchTheSourceAddress) {
    ServerInstance server;
    const std::string open = server.makeDir("open");
    const std::string lab = server.makeDir("lab");
    const std::string named = server.makeDir("named");
    const std::string rootly = server.makeDir("rootly");
    const std::string mostlyRo = server.makeDir("mostly-ro");
    const std::string mostlyRw = server.makeDir("mostly-rw");
    // Patterns match octet by octet, with "*" standing for any value, so 127.0.*.5 admits
    // 127.0.0.5. A host name is matched through its address; a name without one is reported, but
    // the server still starts.
    server.writeExports(
        "# host lists\n" + open + "\n" + lab + " -access=127.0.0.1:127.0.*.5:10.*.*.*\n" + named +
        " -access=localhost\n" + rootly + " -root=localhost:bad host,anon=77\n" + mostlyRo +
        " -ro,rw=127.0.0.2:127.0.0.3,ro=127.0.0.3\n" + mostlyRw + " -ro=127.0.0.4\n");
    ASSERT_TRUE(server.start()) << server.errors();
    EXPECT_NE(server.errors().find("exports: host \"bad host\" has no IPv4 address; it matches "
                                   "no client\n"),
              std::string::npos)
        << server.errors();

    EXPECT_EQ(mountStatus(server, "127.0.0.9", open), 0u);
    EXPECT_EQ(mountStatus(server, "127.0.0.1", lab), 0u);
    EXPECT_EQ(mountStatus(server, "127.0.0.5", lab), 0u);
    EXPECT_EQ(mountStatus(server, "127.0.0.9", lab), 13u);
    EXPECT_EQ(mountStatus(server, "127.0.0.1", named), 0u);
    // A client cannot become a listed machine by naming it in its credential.
    EXPECT_EQ(mountStatus(server, "127.0.0.9", named, "localhost"), 13u);

    EXPECT_EQ(anonUidOf(mountHandle(server, "127.0.0.1", rootly)), 0u);
    EXPECT_EQ(anonUidOf(mountHandle(server, "127.0.0.9", rootly, "localhost")), 77u);

    EXPECT_EQ(flagsOf(mountHandle(server, "127.0.0.1", mostlyRo)), kExportReadOnlyFlag);
    EXPECT_EQ(flagsOf(mountHandle(server, "127.0.0.2", mostlyRo)), 0u);
    EXPECT_EQ(flagsOf(mountHandle(server, "127.0.0.3", mostlyRo)), kExportReadOnlyFlag);
    EXPECT_EQ(flagsOf(mountHandle(server, "127.0.0.1", mostlyRw)), 0u);
    EXPECT_EQ(flagsOf(mountHandle(server, "127.0.0.4", mostlyRw)), kExportReadOnlyFlag);

    // Over TCP the caller's address is the connection's peer (127.0.0.1 for this client).
    RpcClient tcp(server.mountPort(6), "127.0.0.1", true);
    ASSERT_TRUE(tcp.connected());
    // This client sends the default "testhost" credential, so its mount of lab adds no second lab
    // record to the dump below.
    EXPECT_EQ(tcp.mnt(lab).status, 0u);

    // Refused mounts are not recorded; the client that claimed "localhost" has its one mount.
    MountClient observer(server, "127.0.0.1");
    // There is one record per machine name and export, in first-mount order. mostly-ro was mounted
    // from three sources under "testhost", yet it appears once.
    EXPECT_EQ(observer.rpc.dump().mounts, (MountPairs{{"testhost", open},
                                                      {"testhost", lab},
                                                      {"testhost", named},
                                                      {"testhost", rootly},
                                                      {"testhost", mostlyRo},
                                                      {"testhost", mostlyRw},
                                                      {"localhost", rootly}}));
}

TEST(Mount, RootHandleBytes) {
    ServerInstance server;
    const std::string data = server.makeDir("data");
    const std::string other = server.makeDir("other");
    server.writeExports(data + " -anon=-2,uid=1000,gid=100,umask=022,dmask=027,uc\n/alias -path=" +
                        data + ",lc,umask=1777\n" + other + "\n");
    ASSERT_TRUE(server.start()) << server.errors();

    const Handle handle = mountHandle(server, "127.0.0.1", data);
    // A rooted path: block 1 (the first free), node index = its depth ("\" is node 0).
    EXPECT_EQ(handleWord(handle, 0), makeNodeWord(1, componentCount(data), 0));
    EXPECT_EQ(handleWord(handle, 1), 0u);
    EXPECT_EQ(handleWord(handle, 2), 0u);
    // anon=-2 becomes 0xFFFE in the low 16 bits, and the flag byte of this export is 0.
    EXPECT_EQ(handleWord(handle, 3), 0x0000FFFEu);
    // The uid sits in the low half and the gid in the high half: 1000 | (100 << 16) is 0x006403E8.
    EXPECT_EQ(handleWord(handle, 4), 1000u | (100u << 16));
    // umask 022 goes in the low half and dmask 027 in the high half, and uc adds bit 0x8000.
    EXPECT_EQ(handleWord(handle, 5), 022u | (027u << 16) | 0x8000u);
    EXPECT_EQ(handleWord(handle, 6), 0u);
    EXPECT_EQ(handleWord(handle, 7), 1u);

    const Handle alias = mountHandle(server, "127.0.0.1", "/alias");
    EXPECT_EQ(handleWord(alias, 0), handleWord(handle, 0)) << "one local directory, one root";
    // /alias has no anon option, so it gets 0xFFFF with a flag byte of 0.
    EXPECT_EQ(handleWord(alias, 3), 0x0000FFFFu);
    // umask=1777 is cut to its permission bits, 0777, and lc adds bit 0x4000.
    EXPECT_EQ(handleWord(alias, 5), 0777u | 0x4000u) << "mask bits never spill";

    const Handle second = mountHandle(server, "127.0.0.1", other);
    // The second distinct directory takes block 2, the next after data's block 1. The -path alias
    // did not take a block of its own.
    EXPECT_EQ(handleWord(second, 0), makeNodeWord(2, componentCount(other), 0));
    EXPECT_EQ(handleWord(second, 5), 0u);
    EXPECT_EQ(handleWord(second, 7), 1u);
}

TEST(Mount, DumpListsEachClientsOwnMounts) {
    ServerInstance server;
    std::vector<std::string> dirs;
    std::string text;
    for (const char* name : {"e0", "e1", "e2"}) {
        dirs.push_back(server.makeDir(name));
        text += dirs.back() + "\n";
    }
    server.writeExports(text);
    ASSERT_TRUE(server.start()) << server.errors();

    MountClient alpha(server, "127.0.0.1", "alpha");
    // beta uses TCP and its own credential. Either transport sees the same global list.
    RpcClient beta(server.mountPort(6), "127.0.0.1", true);
    beta.useAuthUnix("beta", 0, 0);
    ASSERT_TRUE(beta.connected());

    EXPECT_TRUE(alpha.rpc.dump().mounts.empty());
    EXPECT_EQ(alpha.rpc.mnt(dirs[0]).status, 0u);
    EXPECT_EQ(alpha.rpc.mnt(dirs[2]).status, 0u);
    EXPECT_EQ(beta.mnt(dirs[1]).status, 0u);
    // beta's dump lists alpha's records too, each under the machine name that made it.
    EXPECT_EQ(beta.dump().mounts,
              (MountPairs{{"alpha", dirs[0]}, {"alpha", dirs[2]}, {"beta", dirs[1]}}));

    EXPECT_TRUE(beta.umnt(dirs[0]).rpcOk);  // not beta's: nothing changes
    EXPECT_EQ(alpha.rpc.dump().mounts.size(), 3u);
    // UMNTALL removes only the records under the caller's machine name, here "beta".
    EXPECT_TRUE(beta.umntAll().rpcOk);
    EXPECT_EQ(alpha.rpc.dump().mounts, (MountPairs{{"alpha", dirs[0]}, {"alpha", dirs[2]}}));
    EXPECT_TRUE(alpha.rpc.umnt(dirs[0]).rpcOk);
    EXPECT_EQ(alpha.rpc.dump().mounts, (MountPairs{{"alpha", dirs[2]}}));
    EXPECT_TRUE(alpha.rpc.umntAll().rpcOk);
    EXPECT_TRUE(alpha.rpc.dump().mounts.empty());

    // Without AUTH_UNIX the record is named "cnc".
    MountClient anonymous(server, "127.0.0.7");
    anonymous.rpc.useAuthNull();
    EXPECT_EQ(anonymous.rpc.mnt(dirs[1]).status, 0u);
    // Only the anonymous record remains, because alpha's UMNTALL emptied the list.
    EXPECT_EQ(alpha.rpc.dump().mounts, (MountPairs{{"cnc", dirs[1]}}));
}

TEST(Mount, ExportAndExportAllAndShowmount) {
    ServerInstance server;
    const std::string data = server.makeDir("data");
    const std::string pub = server.makeDir("pub");
    server.writeExports(data + " -access=127.0.0.*:localhost,root=127.0.0.1\n" + pub + " -ro\n");
    ASSERT_TRUE(server.start()) << server.errors();

    MountClient client(server, "127.0.0.1");
    // Each export lists the hosts of its -access option in file order. The root list is not
    // included, and an export without -access sends an empty list.
    EXPECT_EQ(client.rpc.exportList().exports,
              (ExportPairs{{data, {"127.0.0.*", "localhost"}}, {pub, {}}}));

    // EXPORTALL (procedure 6) answers the empty list: SUCCESS, then the end flag.
    std::vector<uint8_t> call;
    // The call is ten words: xid 0x77, type 0 (call), RPC version 2, MOUNT program 100005 version
    // 1, procedure 6, then an empty credential and an empty verifier, each a zero flavor followed
    // by a zero length.
    for (uint32_t word : {0x77u, 0u, 2u, 100005u, 1u, 6u, 0u, 0u, 0u, 0u}) {
        for (int shift = 24; shift >= 0; shift -= 8) call.push_back(uint8_t(word >> shift));
    }
    std::vector<uint8_t> expected;
    // The expected reply has the same xid, type 1 (reply), accepted, an empty verifier, accept
    // status 0, and then one zero word ending the empty list.
    for (uint32_t word : {0x77u, 1u, 0u, 0u, 0u, 0u, 0u}) {
        for (int shift = 24; shift >= 0; shift -= 8) expected.push_back(uint8_t(word >> shift));
    }
    EXPECT_EQ(rawUdpExchange(server.mountPort(17), call), expected);

    const std::string output = runCommand("showmount -e 127.0.0.1");
    EXPECT_NE(output.find("Export list for 127.0.0.1:"), std::string::npos) << output;
    bool dataLine = false, pubLine = false;
    size_t start = 0;
    // Scans the output line by line. A line that starts with an export path and a space sets that
    // export's flag; if several such lines appear, the last one decides.
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        // The access hosts are printed joined by commas, and an export with no hosts is printed as
        // "(everyone)".
        if (line.rfind(data + " ", 0) == 0)
            dataLine = line.find("127.0.0.*,localhost") != std::string::npos;
        if (line.rfind(pub + " ", 0) == 0) pubLine = line.find("(everyone)") != std::string::npos;
        start = end + 1;
    }
    EXPECT_TRUE(dataLine) << output;
    EXPECT_TRUE(pubLine) << output;
}

TEST(Mount, RefusedExportsFilesEndTheServerWithStatusZero) {
    struct Case {
        std::string text;  // "@" stands for a directory that exists
        std::string message;
    };
    std::string many = "# header\n";
    for (int i = 0; i < 33; ++i) many += "@\n";
    const std::vector<Case> cases = {
        {"# comment\n@ \n", "Line 2:Missing minus sign"},
        {"@\n\n@ -ro, rw,uid=1\n", "Line 3:Unknown option \" rw,uid=\" found"},
        {"@ -rox\n", "Line 1:Missing delimiter after option \"ro\""},
        {many, "Line 34:More than 32 exports; the file is refused"},
        {"relative\n", "Export relative: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ServerInstance server;
        const std::string dir = server.makeDir("d");
        std::string text;
        // Each "@" becomes the directory's full path, so every case except the last names an
        // existing directory.
        for (char ch : c.text) text += ch == '@' ? dir : std::string(1, ch);
        server.writeExports(text);
        server.launch({"noexit"});
        // A refused exports file ends the process with status 0, and the message names the line
        // and the problem.
        EXPECT_EQ(server.waitExit(10000), 0);
        EXPECT_NE(server.errors().find("NFS Server Error: " + c.message), std::string::npos)
            << server.errors();
    }
}

}  // namespace
