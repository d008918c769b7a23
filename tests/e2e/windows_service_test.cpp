// The command words of the Windows build against Wine's Service Control Manager: one service
// cycle (add, start, MOUNT and NFS answered, stop, remove) with the refusals met on the way, the
// configuration rule of "add", and a program run by hand with no command word. Service states
// are read with Wine's own "sc query". Nothing here may make the service show a message box:
// under Wine a service's box blocks unseen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "nfs_client.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr char kBox[] = "NFS Server Message: ";

// Polls the condition until it holds; the bound only keeps a fault from hanging the test.
template <typename Condition>
bool eventually(Condition condition, int boundMillis = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMillis);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

std::string runCommand(const std::string& command) {
    std::string output;
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
}

// The service's state number as "sc query" shows it ("STATE : 4 RUNNING"); 0 when the
// service is not installed.
int serviceState() {
    const std::string output = runCommand("WINEDEBUG=-all wine sc query \"ZarvoNFS Server\"");
    const size_t label = output.find("STATE");
    if (label == std::string::npos) return 0;
    const size_t colon = output.find(':', label);
    return colon == std::string::npos ? 0 : std::atoi(output.c_str() + colon + 1);
}

// The values of the service's registry key as "reg query" shows them: name to value text.
std::map<std::string, std::string> serviceKey() {
    std::map<std::string, std::string> values;
    std::stringstream lines(
        runCommand("WINEDEBUG=-all wine reg query "
                   "'HKLM\\System\\CurrentControlSet\\Services\\ZarvoNFS Server'"));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "    <name>    <type>    <value>"
        const size_t type = line.find("    REG_", 4);
        if (line.rfind("    ", 0) != 0 || type == std::string::npos) continue;
        const size_t value = line.find("    ", type + 4);
        if (value == std::string::npos) continue;
        values[line.substr(4, type - 4)] = line.substr(value + 4);
    }
    return values;
}

bool nfsAnswers(int replyWaitMillis = 300) {
    RpcClient client(2049);
    client.setReplyWait(replyWaitMillis);
    return client.nfsNull().rpcOk;
}

bool mountAnswers(uint16_t port) {
    RpcClient client(port);
    client.setReplyWait(300);
    return client.mountNull().rpcOk;
}

class WindowsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ServerInstance::underWine())
            GTEST_SKIP() << "Wine's service manager runs only the Windows build; the POSIX "
                            "build's command words are tested against its own manager";
    }
    // Whatever a failed test left behind goes: the service is stopped and deleted.
    void TearDown() override {
        if (!ServerInstance::underWine() || serviceState() == 0) return;
        runCommand("WINEDEBUG=-all wine sc stop \"ZarvoNFS Server\"");
        eventually([] { return serviceState() == 1; }, 10000);
        runCommand("WINEDEBUG=-all wine sc delete \"ZarvoNFS Server\"");
    }

    ServerInstance server_;
};

TEST_F(WindowsServiceTest, AddStartServeStopAndRemove) {
    server_.makeDir("data");
    server_.writeExports(server_.driveFormPath("data") + " -rw\n");
    server_.writeConfig("");
    std::string shown;

    EXPECT_EQ(server_.run({"add"}, &shown), 1);
    EXPECT_EQ(shown, "");
    EXPECT_EQ(serviceState(), 1) << "installed and stopped";
    EXPECT_EQ(server_.run({"add"}, &shown), 1);
    EXPECT_EQ(shown, std::string(kBox) + "Error: Service Name already exists\n");
    EXPECT_EQ(server_.run({"stop"}, &shown), 1);
    EXPECT_EQ(shown, std::string(kBox) + "Error: Service not active\n");

    ASSERT_FALSE(nfsAnswers()) << "another server holds UDP port 2049";
    EXPECT_EQ(server_.run({"start"}, &shown), 1);
    EXPECT_EQ(shown, "");
    ASSERT_TRUE(eventually([] { return serviceState() == 4; })) << serviceState();
    ASSERT_TRUE(eventually([] { return nfsAnswers(); }));
    const uint16_t mountPort = server_.mountPort(17);
    ASSERT_NE(mountPort, 0);
    EXPECT_TRUE(mountAnswers(mountPort));
    EXPECT_EQ(server_.run({"start"}, &shown), 1);
    EXPECT_EQ(shown, std::string(kBox) + "Error: Service already running\n");

    EXPECT_EQ(server_.run({"stop"}, &shown), 1);
    EXPECT_EQ(shown, "");
    ASSERT_TRUE(eventually([] { return serviceState() == 1; })) << serviceState();
    EXPECT_TRUE(eventually([] { return !nfsAnswers(); }));
    // The log is a text file of the C run-time: each line ends in CR LF.
    const std::string log = server_.readFile("NFS.LOG");
    EXPECT_NE(log.find(": NFS Service starting\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": NFS Service stopped\r\n"), std::string::npos) << log;

    EXPECT_EQ(server_.run({"remove"}, &shown), 1);
    EXPECT_EQ(shown, "");
    EXPECT_EQ(serviceState(), 0);
    EXPECT_EQ(server_.run({"remove"}, &shown), 1);
    EXPECT_EQ(shown, std::string(kBox) + "Error: Requested Services does not Exist\n");
}

TEST_F(WindowsServiceTest, AddNeedsTheConfigurationFileAndAHandRunIsNoService) {
    server_.writeExports("");
    std::string shown;
    EXPECT_EQ(server_.run({"add"}, &shown), 1);
    EXPECT_EQ(shown, "ZarvoNFS Server: Configuration file contains errors!\n");
    EXPECT_EQ(serviceState(), 0);

    // No command word outside the service manager: the dispatcher fails, and no service main
    // function runs.
    EXPECT_EQ(server_.run({}, &shown), 1);
    EXPECT_EQ(shown, std::string(kBox) + "StartServiceCtrlDispatcher Failed\n");
    EXPECT_EQ(server_.readFile("NFS.LOG"), "");
}

TEST_F(WindowsServiceTest, AddRecordsQuotedProgramAccountAndDependency) {
    // Run from a renamed copy in a directory with a blank in its name: the service is still
    // nfs.exe of that directory, and its command is quoted so that no "...\\Program.exe" can
    // stand in for it.
    server_.makeDir("Program Files");
    fs::copy_file(server_.path("nfs.exe"), server_.path("Program Files/renamed.exe"));
    server_.writeFile("Program Files/nfs.cfg", "");
    std::string shown;
    EXPECT_EQ(
        server_.run({"add", "LAB@tester", "NULLPASSWORD"}, &shown, "Program Files/renamed.exe"), 1);
    EXPECT_EQ(shown, "");

    std::map<std::string, std::string> values = serviceKey();
    EXPECT_EQ(values["ImagePath"], "\"" + server_.driveFormPath("Program Files") + "\\nfs.exe\"");
    EXPECT_EQ(values["ObjectName"], "LAB\\tester");
    EXPECT_EQ(values["Type"], "0x10");
    EXPECT_EQ(values["Start"], "0x2");
    EXPECT_EQ(values["ErrorControl"], "0x1");
    // Only the first name is looked at: Wine 8 stores bytes from beyond the list's end after it.
    EXPECT_EQ(values["DependOnService"].rfind("ZarvoNFS Portmapper\\0", 0), 0u)
        << values["DependOnService"];

    EXPECT_EQ(server_.run({"remove"}, &shown, "Program Files/renamed.exe"), 1);
    EXPECT_EQ(shown, "");
    EXPECT_EQ(serviceState(), 0);
}

}  // namespace
