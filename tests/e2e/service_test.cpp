// The command words through the real POSIX service manager, on a service database inside the
// test's program directory: add, start, serving, pause and continue, stop (also while paused),
// NFS.LOG, remove; and the refusals of each command with their exact messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "nfs_client.h"
#include "platform/platform.h"
#include "platform/service_control.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;

// This is the name the manager knows the service by. The test reads the service's messages under
// services/zarvonfs%20server inside the database.
constexpr char kServiceName[] = "ZarvoNFS Server";
// This prefix starts the refusals that the command words print. The missing-configuration refusal
// uses the service name instead.
constexpr char kMessagePrefix[] = "NFS Server Message: ";

// Polls the condition until it holds; the bound only keeps a fault from hanging the test.
template <typename Condition>
bool eventually(Condition condition, int boundMillis = 30000) {
    // Polling every 20 ms keeps the wait short when the condition holds early. The final check
    // after the deadline lets a condition that turns true right at the bound still pass.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMillis);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Points the manager at a database inside the program directory for the life of the test, and
// makes sure no service process outlives it.
class ServiceDatabase {
public:
    // Overwrite is set to 1, so any earlier value is replaced. Programs started after this point
    // inherit the variable and so use this database.
    explicit ServiceDatabase(const ServerInstance& server) : directory_(server.path("services")) {
        setenv("ZARVO_SERVICE_DB", directory_.c_str(), 1);
    }
    ~ServiceDatabase() {
        // A service left running, for example after a failed assertion, is asked to stop, given 10
        // s, and then killed by its process id so that it does not keep port 2049 for the next
        // test.
        uint32_t processId = this->processId();
        if (processId != 0) {
            control(platform::kControlStop, nullptr);
            if (!eventually([this] { return this->processId() == 0; }, 10000))
                platform::killProcess(static_cast<platform::ProcessId>(processId));
        }
        unsetenv("ZARVO_SERVICE_DB");
    }

    // The service's status and process id through the manager; false when it is not installed.
    bool query(platform::ServiceStatus* status, uint32_t* processId = nullptr) const {
        // The manager handle is closed as soon as the service is opened. A missing manager and a
        // missing service both read as not installed.
        platform::ServiceHandle manager =
            platform::openServiceManager(nullptr, nullptr, platform::kManagerConnect);
        if (manager == nullptr) return false;
        platform::ServiceHandle service =
            platform::openService(manager, kServiceName, platform::kServiceQueryStatus);
        platform::closeServiceHandle(manager);
        if (service == nullptr) return false;
        bool known = platform::queryServiceStatus(service, status);
        uint32_t id = 0;
        // If the status query fails, the id query is skipped and *processId receives 0.
        known = known && platform::queryServiceProcessId(service, &id);
        if (processId != nullptr) *processId = id;
        platform::closeServiceHandle(service);
        return known;
    }
    // 0 stands for no process, both for an uninstalled service and for a failed query.
    uint32_t processId() const {
        platform::ServiceStatus status{};
        uint32_t id = 0;
        return query(&status, &id) ? id : 0;
    }
    // Gives 0 when the service is not installed.
    uint32_t state() const {
        platform::ServiceStatus status{};
        return query(&status) ? status.currentState : 0;
    }
    // Waits up to eventually's default bound of 30 s.
    bool awaitState(uint32_t state) const {
        return eventually([this, state] { return this->state() == state; });
    }
    // Sends a control; the Win32 error code, 0 on success.
    uint32_t control(uint32_t code, platform::ServiceStatus* status) const {
        platform::ServiceHandle manager =
            platform::openServiceManager(nullptr, nullptr, platform::kManagerConnect);
        if (manager == nullptr) return platform::lastError();
        platform::ServiceHandle service =
            platform::openService(manager, kServiceName,
                                  platform::kServiceStop | platform::kServicePauseContinue |
                                      platform::kServiceInterrogate);
        // lastError is read right after the failing call, before closing the manager handle can
        // overwrite it.
        uint32_t error = service == nullptr ? platform::lastError() : 0;
        platform::closeServiceHandle(manager);
        if (service == nullptr) return error;
        // The status output is optional; when the caller passes null, a local placeholder receives
        // it.
        platform::ServiceStatus ignored{};
        if (!platform::controlService(service, code, status != nullptr ? status : &ignored))
            error = platform::lastError();
        platform::closeServiceHandle(service);
        return error;
    }
    // Every byte of every file of the database.
    std::string text() const {
        // Files are joined in directory-iteration order, which is unspecified, so callers only
        // search the result and never compare it whole.
        std::string all;
        std::error_code ignored;
        // A missing database directory yields an empty string instead of an exception.
        for (auto& entry : fs::recursive_directory_iterator(directory_, ignored)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream buffer;
            buffer << in.rdbuf();
            all += buffer.str();
        }
        return all;
    }

private:
    std::string directory_;
};

// Makes one NFS NULL call to port 2049 with a short reply wait. It gives false when nothing
// answers in time, which is how the test detects a paused or stopped server.
bool nfsAnswers(int replyWaitMillis = 300) {
    RpcClient client(2049);
    client.setReplyWait(replyWaitMillis);
    return client.nfsNull().rpcOk;
}

bool mountAnswers(uint16_t port, int replyWaitMillis = 300) {
    RpcClient client(port);
    client.setReplyWait(replyWaitMillis);
    return client.mountNull().rpcOk;
}

// The Windows build talks to Wine's service manager, not to the POSIX one these tests read;
// windows_service_test.cpp covers it.
#define SKIP_UNDER_WINE()                                                                    \
    if (ServerInstance::underWine())                                                         \
    GTEST_SKIP() << "drives the POSIX service manager; the Windows build is tested against " \
                    "Wine's service manager"

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    // Each search restarts one character past the previous hit, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

TEST(Service, AddStartServePauseContinueStopAndRemove) {
    SKIP_UNDER_WINE();
    ServerInstance server;
    server.makeDir("data");
    server.writeExports(server.path("data") + " -rw\n");
    server.writeConfig("");
    ServiceDatabase database(server);
    std::string errors;

    // Every command word exits with status 1, even on success, so the errors text is what
    // separates success (empty) from refusal.
    EXPECT_EQ(server.run({"add"}, &errors), 1);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(database.state(), platform::kStateStopped);
    EXPECT_EQ(server.run({"add"}, &errors), 1);
    EXPECT_EQ(errors, std::string(kMessagePrefix) + "Error: Service Name already exists\n");
    EXPECT_EQ(server.run({"stop"}, &errors), 1);
    EXPECT_EQ(errors, std::string(kMessagePrefix) + "Error: Service not active\n");

    // This is checked before start so that a busy port is reported as such rather than as a start
    // failure.
    ASSERT_FALSE(nfsAnswers()) << "another server holds UDP port 2049";
    EXPECT_EQ(server.run({"start"}, &errors), 1);
    EXPECT_EQ(errors, "");
    // This is the service's own messages file inside the database, printed alongside NFS.LOG when
    // the wait fails.
    const std::string messages = "services/zarvonfs%20server/run/messages.log";
    ASSERT_TRUE(database.awaitState(platform::kStateRunning))
        << database.state() << "\n"
        << server.readFile(messages) << server.readFile("NFS.LOG");
    // Reaching the running state and answering on port 2049 are checked separately, with the NULL
    // call polled.
    ASSERT_TRUE(eventually([] { return nfsAnswers(); })) << server.readFile(messages);
    uint16_t mountPort = server.mountPort(17);
    ASSERT_NE(mountPort, 0);
    EXPECT_TRUE(mountAnswers(mountPort));
    EXPECT_EQ(server.run({"start"}, &errors), 1);
    EXPECT_EQ(errors, std::string(kMessagePrefix) + "Error: Service already running\n");

    // Paused, the server takes no request; the manager has the paused report by the time the
    // control returns, so no call after it may be answered.
    platform::ServiceStatus status{};
    // The status returned by the control already shows the paused state, so the NFS and mount
    // calls right after it must go unanswered, with 500 ms allowed for each.
    ASSERT_EQ(database.control(platform::kControlPause, &status), 0u);
    EXPECT_EQ(status.currentState, platform::kStatePaused);
    EXPECT_EQ(status.controlsAccepted, 7u);
    EXPECT_FALSE(nfsAnswers(500));
    EXPECT_FALSE(mountAnswers(mountPort, 500));
    // Interrogate reports the current state without changing it, so the service must still be
    // paused.
    ASSERT_EQ(database.control(platform::kControlInterrogate, &status), 0u);
    EXPECT_EQ(status.currentState, platform::kStatePaused);

    // After continue, NFS is polled with eventually and mount is then checked once.
    ASSERT_EQ(database.control(platform::kControlContinue, &status), 0u);
    EXPECT_EQ(status.currentState, platform::kStateRunning);
    EXPECT_TRUE(eventually([] { return nfsAnswers(); }));
    EXPECT_TRUE(mountAnswers(mountPort));

    // A stop while paused still ends the service cleanly, with its log line.
    ASSERT_EQ(database.control(platform::kControlPause, &status), 0u);
    EXPECT_EQ(server.run({"stop"}, &errors), 1);
    EXPECT_EQ(errors, "");
    // The stopped state is awaited and then the process id going to 0, so the process has ended
    // before NFS.LOG is read.
    ASSERT_TRUE(database.awaitState(platform::kStateStopped));
    ASSERT_TRUE(eventually([&database] { return database.processId() == 0; }));
    EXPECT_FALSE(nfsAnswers(500));

    std::string log = server.readFile("NFS.LOG");
    // The first run must log exactly one starting line and one stopped line, with starting first;
    // the second run's lines come after this read.
    EXPECT_EQ(occurrences(log, ": NFS Service starting\n"), 1u) << log;
    EXPECT_EQ(occurrences(log, ": NFS Service stopped\n"), 1u) << log;
    EXPECT_LT(log.find("NFS Service starting"), log.find("NFS Service stopped")) << log;
    EXPECT_EQ(server.run({"stop"}, &errors), 1);
    EXPECT_EQ(errors, std::string(kMessagePrefix) + "Error: Service not active\n");

    // Started again after the stop, it serves again. Removed while it runs, it is marked for
    // delete: it cannot be started, still stops, and is gone once its process has ended.
    ASSERT_FALSE(nfsAnswers()) << "another server holds UDP port 2049";
    EXPECT_EQ(server.run({"start"}, &errors), 1);
    EXPECT_EQ(errors, "");
    ASSERT_TRUE(eventually([] { return nfsAnswers(); }));
    EXPECT_EQ(database.state(), platform::kStateRunning);
    // remove on a running service succeeds but only marks it. While the process still runs, a
    // second remove and a start are both refused.
    EXPECT_EQ(server.run({"remove"}, &errors), 1);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(server.run({"remove"}, &errors), 1);
    EXPECT_EQ(errors,
              std::string(kMessagePrefix) + "Error: Service Already scheduled to be deleted\n");
    EXPECT_EQ(server.run({"start"}, &errors), 1);
    EXPECT_EQ(errors, std::string(kMessagePrefix) + "Error: Service marked for deletion\n");
    // A marked service can still be stopped, with no refusal.
    EXPECT_EQ(server.run({"stop"}, &errors), 1);
    EXPECT_EQ(errors, "");
    // The entry disappears only once the process is gone, so the query below waits on the process
    // id first.
    ASSERT_TRUE(eventually([&database] { return database.processId() == 0; }));

    platform::ServiceStatus removed{};
    // A false query means the entry has left the database.
    EXPECT_FALSE(database.query(&removed));
    EXPECT_EQ(server.run({"remove"}, &errors), 1);
    EXPECT_EQ(errors, std::string(kMessagePrefix) + "Error: Requested Services does not Exist\n");
    EXPECT_EQ(server.run({"start"}, &errors), 1);
    EXPECT_EQ(errors, std::string(kMessagePrefix) + "Error: Requested Services does not Exist\n");
    // The name is free again.
    EXPECT_EQ(server.run({"add"}, &errors), 1);
    // An add with empty errors shows that the deletion released the name.
    EXPECT_EQ(errors, "");
}

// With an exports file but no nfs.cfg, add is refused before anything is installed.
TEST(Service, AddWithoutConfigurationInstallsNothing) {
    SKIP_UNDER_WINE();
    ServerInstance server;
    server.writeExports("");
    ServiceDatabase database(server);
    std::string errors;
    EXPECT_EQ(server.run({"add"}, &errors), 1);
    // This refusal is titled with the service name, not with kMessagePrefix.
    EXPECT_EQ(errors, "ZarvoNFS Server: Configuration file contains errors!\n");
    platform::ServiceStatus status{};
    EXPECT_FALSE(database.query(&status));
}

TEST(Service, AddFromAnotherNameInstallsNfsExeAndKeepsNoPassword) {
    SKIP_UNDER_WINE();
    ServerInstance server;
    server.writeExports("");
    server.writeConfig("IGNORE_CASE=1\n");
    // The copy runs the add, yet the stored program must be nfs.exe in the same directory.
    fs::copy_file(server.path("nfs.exe"), server.path("renamed.exe"));
    ServiceDatabase database(server);
    std::string errors;
    // "root" is checked as the account, and the database must contain no trace of "Secret".
    EXPECT_EQ(server.run({"add", "root", "Very", "Secret"}, &errors, "renamed.exe"), 1);
    EXPECT_EQ(errors, "");
    std::string installed = database.text();
    char programPath[4096];
    // The expected program line uses the Windows form of the host path.
    platform::hostPathToWindows(server.path("nfs.exe").c_str(), programPath, sizeof programPath);
    EXPECT_NE(installed.find(std::string("program=") + programPath + "\n"), std::string::npos)
        << installed;
    EXPECT_NE(installed.find("account=.\\root\n"), std::string::npos)
        << "the account word gets \".\\\" in front: " << installed;
    EXPECT_EQ(installed.find("Secret"), std::string::npos) << installed;
}

TEST(Service, RunByHandWithoutACommandWordIsNoService) {
    SKIP_UNDER_WINE();
    ServerInstance server;
    server.writeExports("");
    ServiceDatabase database(server);
    // No word at all, "NOEXIT" and "Add" each end in the dispatcher failure. Because the
    // lower-case "noexit" and "add" work elsewhere, this shows the words are matched
    // case-sensitively.
    for (const char* word : {"", "NOEXIT", "Add"}) {
        SCOPED_TRACE(word);
        std::string errors;
        std::vector<std::string> arguments;
        // The empty word stands for running with no arguments at all.
        if (word[0] != '\0') arguments.push_back(word);
        EXPECT_EQ(server.run(arguments, &errors), 1);
        EXPECT_EQ(errors, std::string(kMessagePrefix) + "StartServiceCtrlDispatcher Failed\n");
    }
    EXPECT_EQ(server.readFile("NFS.LOG"), "") << "no service main function ran";
}

}  // namespace
