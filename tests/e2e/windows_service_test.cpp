// The command words of the Windows build against Wine's Service Control Manager: one service
// cycle (add, start, MOUNT and NFS answered, stop, remove) with the refusals met on the way, the
// configuration rule of "add", and a program run by hand with no command word. Service states
// are read with Wine's own "sc query". Nothing here may make the service show a message box:
// under Wine a service's box blocks unseen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "nfs_client.h"
#include "server_fixture.h"

namespace {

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

}  // namespace
