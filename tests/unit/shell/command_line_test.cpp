// The command words against a double of the service manager: every row of the three error
// tables, the arguments "add" installs with, the command-line split and the account rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/service_control.h"
#include "shell/command_line.h"
#include "shell/config.h"
#include "shell/diagnostics.h"
#include "shell/service.h"
#include "shell/service_calls.h"

namespace {

// ---------------------------------------------------------------------------------------------
// A service manager that fails the chosen call with the chosen code and records the rest.

enum class Call { kNone, kOpenManager, kOpenService, kCreate, kDelete, kControl, kStart };

// Holds every observation of the service-manager double; SetUp assigns a fresh value, so each test
// or table row starts with no failure, no open handles and empty records.
struct FakeManager {
    Call failing = Call::kNone;
    // failsHere copies failCode into lastError only when the failing call runs, so the code under
    // test reads it through fakeLastError.
    uint32_t failCode = 0;
    uint32_t lastError = 0;
    // Counts handles handed out minus handles closed; tests expect 0 at the end to show that each
    // opened handle was closed.
    int handlesOpen = 0;
    // reports collects each reportError text, and boxes collects one "title|text|style" string per
    // messageBox call.
    std::vector<std::string> reports;
    std::vector<std::string> boxes;
    uint32_t managerAccess = 0;
    uint32_t serviceAccess = 0;
    std::string openedName;
    uint32_t control = 0;
    int startCalls = 0;
    int deleteCalls = 0;
    // CreateService arguments.
    std::string name, displayName, programPath, dependencies, account, password;
    uint32_t access = 0, type = 0, startType = 0, errorControl = 0;
    // These record whether a pointer argument was null, apart from its text, so a null account can
    // be told from an empty one.
    bool groupGiven = false, tagGiven = false, accountGiven = false, passwordGiven = false;
};

// Global because the doubles are plain function pointers with no context argument.
FakeManager fake;
// Its address is the one handle value every fake returns, and fakeClose checks it.
int handleToken;

// Only the chosen call fails, and earlier successful calls leave lastError untouched.
bool failsHere(Call call) {
    if (fake.failing != call) return false;
    fake.lastError = fake.failCode;
    return true;
}

platform::ServiceHandle newHandle() {
    ++fake.handlesOpen;
    return &handleToken;
}

// Requires null machine and database, records the requested rights, and on failure returns null
// without counting a handle.
platform::ServiceHandle fakeOpenManager(const char* machine, const char* database,
                                        uint32_t access) {
    EXPECT_EQ(machine, nullptr);
    EXPECT_EQ(database, nullptr);
    fake.managerAccess = access;
    return failsHere(Call::kOpenManager) ? nullptr : newHandle();
}

// Name, display and program are assigned straight into strings, so the command must pass them
// non-null.
platform::ServiceHandle fakeCreate(platform::ServiceHandle, const char* name, const char* display,
                                   uint32_t access, uint32_t type, uint32_t startType,
                                   uint32_t errorControl, const char* program, const char* group,
                                   uint32_t* tag, const char* dependencies, const char* account,
                                   const char* password) {
    fake.name = name;
    fake.displayName = display;
    fake.access = access;
    fake.type = type;
    fake.startType = startType;
    fake.errorControl = errorControl;
    fake.programPath = program;
    fake.groupGiven = group != nullptr;
    fake.tagGiven = tag != nullptr;
    // The whole double-NUL list, both NULs included.
    const char* end = dependencies;
    while (end[0] != '\0' || end[1] != '\0') ++end;
    // Scans to the first pair of adjacent NULs and keeps both, so a 19-character name plus two
    // NULs is stored as 21 bytes; the scan reads end[1], so even an empty list must be two NULs.
    fake.dependencies.assign(dependencies, end + 2);
    fake.accountGiven = account != nullptr;
    fake.account = account != nullptr ? account : "";
    fake.passwordGiven = password != nullptr;
    fake.password = password != nullptr ? password : "";
    return failsHere(Call::kCreate) ? nullptr : newHandle();
}

platform::ServiceHandle fakeOpenService(platform::ServiceHandle, const char* name,
                                        uint32_t access) {
    fake.openedName = name;
    fake.serviceAccess = access;
    return failsHere(Call::kOpenService) ? nullptr : newHandle();
}

bool fakeDelete(platform::ServiceHandle) {
    ++fake.deleteCalls;
    return !failsHere(Call::kDelete);
}

// Start must receive no arguments; any count or array fails the expectation.
bool fakeStart(platform::ServiceHandle, uint32_t count, const char** arguments) {
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(arguments, nullptr);
    ++fake.startCalls;
    return !failsHere(Call::kStart);
}

// Stores the control code; it stays 0 unless this ran, which the failure tests rely on.
bool fakeControl(platform::ServiceHandle, uint32_t control, platform::ServiceStatus*) {
    fake.control = control;
    return !failsHere(Call::kControl);
}

// Each close must pass the token, and the count returning to 0 shows each handle was closed once.
bool fakeClose(platform::ServiceHandle handle) {
    EXPECT_EQ(handle, &handleToken);
    --fake.handlesOpen;
    // Closing succeeds and, as on Windows, leaves the error code alone.
    return true;
}

uint32_t fakeLastError() {
    return fake.lastError;
}

void recordReport(const char* text) {
    fake.reports.push_back(text);
}

// Joining title, text and style with "|" lets one string comparison check all three.
void recordBox(const char* text, const char* title, uint32_t style) {
    fake.boxes.push_back(std::string(title) + "|" + text + "|" + std::to_string(style));
}

// Points the global serviceCalls table at the fakes before each test and restores the platform
// table after. Row loops call SetUp again by hand to reset fake between rows.
class CommandWords : public ::testing::Test {
protected:
    void SetUp() override {
        fake = FakeManager{};
        serviceCalls.openServiceManager = fakeOpenManager;
        serviceCalls.createService = fakeCreate;
        serviceCalls.openService = fakeOpenService;
        serviceCalls.deleteService = fakeDelete;
        serviceCalls.startService = fakeStart;
        serviceCalls.controlService = fakeControl;
        serviceCalls.closeServiceHandle = fakeClose;
        serviceCalls.lastError = fakeLastError;
        serviceCalls.reportError = recordReport;
        serviceCalls.messageBox = recordBox;
    }
    void TearDown() override { serviceCalls = platformServiceCalls(); }
};

// Splits text the way the program splits its command line, so tests can feed plain strings.
CommandLine lineOf(const char* text) {
    CommandLine line;
    splitCommandLine(text, &line);
    return line;
}

// Runs one service command with fixed inputs: add gets a bare "add" line, a good configuration
// code and a fixed program path. Any other word records a failure and returns -1 so a loop can go
// on.
int runCommand(CommandWord command) {
    switch (command) {
        case CommandWord::kAdd:
            return runAddCommand(lineOf("add"), kConfigOk, "C:\\nfs\\nfs.exe");
        case CommandWord::kRemove:
            return runRemoveCommand();
        case CommandWord::kStop:
            return runStopCommand();
        case CommandWord::kStart:
            return runStartCommand();
        default:
            ADD_FAILURE() << "not a service command";
            return -1;
    }
}

// Gives the trace label; any word other than add, remove or stop is labelled start.
const char* commandName(CommandWord command) {
    switch (command) {
        case CommandWord::kAdd:
            return "add";
        case CommandWord::kRemove:
            return "remove";
        case CommandWord::kStop:
            return "stop";
        default:
            return "start";
    }
}

// ---------------------------------------------------------------------------------------------
// The error tables

struct ErrorRow {
    Call failing;
    uint32_t code;
    const char* message;
};

// Each row pairs an injected code with the exact report text; the last code has no named text, so
// its message shows the number in parentheses.
const ErrorRow managerOpenRows[] = {
    {Call::kOpenManager, 5, "Error: Access denied to open Service Controller\n"},
    {Call::kOpenManager, 1065, "Error: No such database\n"},
    {Call::kOpenManager, 87, "Error: Invalid parameter to OpenSCManager\n"},
    {Call::kOpenManager, 4321, "Error: Unknown error (4321) in OpenSCManager\n"},
};

// Used only for commands that open an existing service, since add creates one instead.
const ErrorRow serviceOpenRows[] = {
    {Call::kOpenService, 5, "Error: Access denied to Open Service\n"},
    {Call::kOpenService, 6, "Error: Invalid Service Control handle passed to OpenService\n"},
    {Call::kOpenService, 123, "Error: Invalid Service Name passed to OpenService\n"},
    {Call::kOpenService, 1060, "Error: Requested Services does not Exist\n"},
    {Call::kOpenService, 1073, "Error: Unknown error (1073) in OpenService\n"},
};

// Each command fails the same way when the manager cannot be opened: status 1, one report, no
// handle left open and no later call made.
TEST_F(CommandWords, ManagerOpenFailuresOfEveryCommand) {
    for (CommandWord command :
         {CommandWord::kAdd, CommandWord::kRemove, CommandWord::kStop, CommandWord::kStart}) {
        for (const ErrorRow& row : managerOpenRows) {
            SCOPED_TRACE(std::string(commandName(command)) + " " + std::to_string(row.code));
            // Resets fake between rows, since the fixture runs SetUp only once per test.
            SetUp();
            fake.failing = row.failing;
            fake.failCode = row.code;
            EXPECT_EQ(runCommand(command), 1);
            ASSERT_EQ(fake.reports.size(), 1u);
            EXPECT_EQ(fake.reports[0], row.message);
            EXPECT_EQ(fake.handlesOpen, 0);
            // control is 0 unless controlService ran, so any nonzero sum means the command went on
            // after the failure.
            EXPECT_EQ(fake.startCalls + fake.deleteCalls + static_cast<int>(fake.control), 0);
        }
    }
}

// Here the manager opens and the service open fails, so the command must close the manager handle
// before returning.
TEST_F(CommandWords, ServiceOpenFailuresOfRemoveStopAndStart) {
    for (CommandWord command : {CommandWord::kRemove, CommandWord::kStop, CommandWord::kStart}) {
        for (const ErrorRow& row : serviceOpenRows) {
            SCOPED_TRACE(std::string(commandName(command)) + " " + std::to_string(row.code));
            SetUp();
            fake.failing = row.failing;
            fake.failCode = row.code;
            EXPECT_EQ(runCommand(command), 1);
            ASSERT_EQ(fake.reports.size(), 1u);
            EXPECT_EQ(fake.reports[0], row.message);
            EXPECT_EQ(fake.handlesOpen, 0) << "the manager handle is closed";
            EXPECT_EQ(fake.startCalls + fake.deleteCalls + static_cast<int>(fake.control), 0);
        }
    }
}

struct OperationRow {
    CommandWord command;
    Call failing;
    uint32_t code;
    const char* message;
};

// Adds parameters to the fixture, so each row runs as its own test with a fresh SetUp.
class OperationFailures : public CommandWords,
                          public ::testing::WithParamInterface<OperationRow> {};

// The failure comes after both opens succeed, so the handlesOpen check covers closing both the
// manager and the service handle.
TEST_P(OperationFailures, ReportTheirMessageAndEndWithStatusOne) {
    const OperationRow& row = GetParam();
    fake.failing = row.failing;
    fake.failCode = row.code;
    EXPECT_EQ(runCommand(row.command), 1);
    ASSERT_EQ(fake.reports.size(), 1u);
    EXPECT_EQ(fake.reports[0], row.message);
    EXPECT_EQ(fake.handlesOpen, 0) << "every handle is closed";
}

constexpr CommandWord kAdd = CommandWord::kAdd;
constexpr CommandWord kRemove = CommandWord::kRemove;
constexpr CommandWord kStop = CommandWord::kStop;
constexpr CommandWord kStart = CommandWord::kStart;

// The message mapping is per call: 1072 is unknown for add, a scheduled deletion for remove and a
// marked deletion for start, while 1053 reads Timeout for both stop and start.
INSTANTIATE_TEST_SUITE_P(
    TableC, OperationFailures,
    ::testing::Values(
        OperationRow{kAdd, Call::kCreate, 5, "Error: Access denied to Create Service\n"},
        OperationRow{kAdd, Call::kCreate, 52, "Error: Duplicate Name passed to CreateService\n"},
        OperationRow{kAdd, Call::kCreate, 1057,
                     "Error: Invalid Service Account for CreateService\n"},
        OperationRow{kAdd, Call::kCreate, 1073, "Error: Service Name already exists\n"},
        OperationRow{kAdd, Call::kCreate, 1072, "Error: Unknown Error (1072) in CreateService\n"},
        OperationRow{kRemove, Call::kDelete, 5, "Error: Access denied for DeleteService\n"},
        OperationRow{kRemove, Call::kDelete, 6, "Error: Invalid handle passed to DeleteService\n"},
        OperationRow{kRemove, Call::kDelete, 1072,
                     "Error: Service Already scheduled to be deleted\n"},
        OperationRow{kRemove, Call::kDelete, 1062,
                     "Error: Unknown error (1062) for DeleteService\n"},
        OperationRow{kStop, Call::kControl, 5, "Error: Access denied to Control Service\n"},
        OperationRow{kStop, Call::kControl, 1051, "Error: Dependent services still running\n"},
        OperationRow{kStop, Call::kControl, 1052,
                     "Error: Bad service control handle in ControlService\n"},
        OperationRow{kStop, Call::kControl, 1061, "Error: Service not accepting this control\n"},
        OperationRow{kStop, Call::kControl, 1062, "Error: Service not active\n"},
        OperationRow{kStop, Call::kControl, 1053, "Error: Timeout\n"},
        OperationRow{kStop, Call::kControl, 6, "Error: Unknown error (6)\n"},
        OperationRow{kStart, Call::kStart, 5, "Error: Access denied to Start Service\n"},
        OperationRow{kStart, Call::kStart, 6, "Error: Invalid handle\n"},
        OperationRow{kStart, Call::kStart, 3, "Error: Service Program EXE missing\n"},
        OperationRow{kStart, Call::kStart, 1056, "Error: Service already running\n"},
        OperationRow{kStart, Call::kStart, 1055, "Error: Service database locked\n"},
        OperationRow{kStart, Call::kStart, 1075,
                     "Error: Service depends on another which is missing\n"},
        OperationRow{kStart, Call::kStart, 1068,
                     "Error: Service depends on another which failed startup\n"},
        OperationRow{kStart, Call::kStart, 1058, "Error: Service is disabled\n"},
        OperationRow{kStart, Call::kStart, 1069, "Error: Logon failed\n"},
        OperationRow{kStart, Call::kStart, 1072, "Error: Service marked for deletion\n"},
        OperationRow{kStart, Call::kStart, 1054, "Error: Failed to create thread\n"},
        OperationRow{kStart, Call::kStart, 1053, "Error: Timeout\n"},
        OperationRow{kStart, Call::kStart, 2, "Error: Unknown error (2) in StartService\n"}));

// ---------------------------------------------------------------------------------------------
// The successful commands

TEST_F(CommandWords, AddInstallsTheServiceWithItsFixedArguments) {
    // A successful add also returns 1, so success is shown by the empty reports and the recorded
    // arguments, not by the status.
    EXPECT_EQ(runAddCommand(lineOf("add"), kConfigOk, "C:\\nfs\\nfs.exe"), 1);
    EXPECT_TRUE(fake.reports.empty());
    EXPECT_EQ(fake.managerAccess, platform::kManagerCreateService);
    EXPECT_EQ(fake.name, "ZarvoNFS Server");
    EXPECT_EQ(fake.displayName, "ZarvoNFS Server");
    // Access, type, start type and error control are compared as the raw numbers the add command
    // passes.
    EXPECT_EQ(fake.access, 0xF5u);
    EXPECT_EQ(fake.type, 0x10u);
    EXPECT_EQ(fake.startType, 2u);
    EXPECT_EQ(fake.errorControl, 1u);
    EXPECT_EQ(fake.programPath, "C:\\nfs\\nfs.exe");
    EXPECT_FALSE(fake.groupGiven);
    EXPECT_FALSE(fake.tagGiven);
    // Built with an explicit length of 21, so both trailing NULs take part in the comparison.
    EXPECT_EQ(fake.dependencies, std::string("ZarvoNFS Portmapper\0\0", 21));
    EXPECT_FALSE(fake.accountGiven) << "no account word: LocalSystem";
    EXPECT_FALSE(fake.passwordGiven);
    EXPECT_EQ(fake.handlesOpen, 0);
}

TEST_F(CommandWords, AddPassesTheAccountAndPasswordByTheRules) {
    struct Case {
        const char* line;
        bool accountGiven;
        const char* account;
        bool passwordGiven;
        const char* password;
    } cases[] = {
        {"add dom@user pw", true, "dom\\user", true, "pw"},
        {"add user", true, ".\\user", true, ""},
        {"add user NULLPASSWORD", true, ".\\user", false, ""},
        {"add user pass word", true, ".\\user", true, "pass word"},
        {"add  user", false, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SetUp();
        EXPECT_EQ(runAddCommand(lineOf(c.line), kConfigOk, "C:\\nfs\\nfs.exe"), 1);
        EXPECT_EQ(fake.accountGiven, c.accountGiven);
        EXPECT_EQ(fake.account, c.account);
        EXPECT_EQ(fake.passwordGiven, c.passwordGiven);
        EXPECT_EQ(fake.password, c.password);
    }
}

// Both bad configuration codes stop add before the manager is opened, and the message goes to a
// box with style 0 rather than to the error report.
TEST_F(CommandWords, AddRefusesWithoutAReadableConfiguration) {
    for (int code : {kConfigCannotOpen, kConfigEmptyValue}) {
        SetUp();
        EXPECT_EQ(runAddCommand(lineOf("add"), code, "C:\\nfs\\nfs.exe"), 1);
        ASSERT_EQ(fake.boxes.size(), 1u);
        EXPECT_EQ(fake.boxes[0], "ZarvoNFS Server|Configuration file contains errors!|0");
        EXPECT_TRUE(fake.reports.empty());
        EXPECT_EQ(fake.managerAccess, 0u) << "the manager is not opened";
        // An empty name shows that creation never ran.
        EXPECT_TRUE(fake.name.empty());
    }
}

// Runs the three commands without resetting fake, so each check reads the values the latest
// command left; remove asks the manager for the create right, while stop and start only connect.
TEST_F(CommandWords, RemoveStopAndStartOpenWithTheirRights) {
    EXPECT_EQ(runRemoveCommand(), 1);
    EXPECT_EQ(fake.managerAccess, platform::kManagerCreateService);
    EXPECT_EQ(fake.openedName, "ZarvoNFS Server");
    EXPECT_EQ(fake.serviceAccess, 0xF0000u);
    EXPECT_EQ(fake.deleteCalls, 1);

    EXPECT_EQ(runStopCommand(), 1);
    EXPECT_EQ(fake.managerAccess, platform::kManagerConnect);
    EXPECT_EQ(fake.serviceAccess, 0x20u);
    EXPECT_EQ(fake.control, platform::kControlStop);

    EXPECT_EQ(runStartCommand(), 1);
    EXPECT_EQ(fake.managerAccess, platform::kManagerConnect);
    EXPECT_EQ(fake.serviceAccess, 0x10u);
    EXPECT_EQ(fake.startCalls, 1);

    // reports and handlesOpen accumulate across all three commands, so these checks cover each of
    // them.
    EXPECT_TRUE(fake.reports.empty());
    EXPECT_EQ(fake.handlesOpen, 0);
}

// ---------------------------------------------------------------------------------------------
// Service mode

const platform::ServiceTableEntry* dispatchedTable = nullptr;
bool dispatcherResult = false;
std::string dispatchedName;

// Records the table and checks that it has one entry pointing at serviceMain followed by a
// null-named terminator; on failure, it sets the connect error for the code under test to read.
bool fakeDispatcher(const platform::ServiceTableEntry* table) {
    dispatchedTable = table;
    dispatchedName = table[0].serviceName;
    EXPECT_EQ(table[0].serviceMain, serviceMain);
    EXPECT_EQ(table[1].serviceName, nullptr);
    if (!dispatcherResult) fake.lastError = platform::kErrorFailedServiceControllerConnect;
    return dispatcherResult;
}

// runServiceProcess returns 1 whether or not the dispatcher connects, and the event source stays
// registered until exitHandler runs.
TEST_F(CommandWords, ServiceModeHandsTheProcessToTheDispatcher) {
    serviceCalls.startServiceCtrlDispatcher = fakeDispatcher;
    dispatcherResult = true;
    EXPECT_EQ(runServiceProcess(), 1);
    EXPECT_EQ(dispatchedName, "ZarvoNFS Server");
    EXPECT_TRUE(eventSourceRegistered()) << "service mode reports to the event log";
    exitHandler();  // what ends the service process: the event source goes
    EXPECT_FALSE(eventSourceRegistered());

    // Run by hand, the dispatcher cannot connect: the stop signal reports it (a box on the
    // standard error stream here) and the status is the deregistration's.
    dispatcherResult = false;
    ::testing::internal::CaptureStderr();
    // The status is still 1, and only the presence of the message is checked, not the whole
    // captured text.
    EXPECT_EQ(runServiceProcess(), 1);
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("NFS Server Message: StartServiceCtrlDispatcher Failed"),
              std::string::npos)
        << errors;
}

// ---------------------------------------------------------------------------------------------
// Command line, command words, accounts, paths

struct LineCase {
    // Expected results for one line: the split fields, the mapped command word and the account
    // built from them; name becomes the test's name.
    const char* name;
    const char* text;
    const char* commandWord;
    CommandWord command;
    const char* accountWord;
    const char* password;
    bool localSystem;
    const char* account;
    bool hasPassword;
};

class CommandLineRules : public ::testing::TestWithParam<LineCase> {};

// Splits the line, maps the first word and builds the account; the password is compared only when
// the account keeps one.
TEST_P(CommandLineRules, SplitWordAndAccount) {
    const LineCase& c = GetParam();
    CommandLine line = lineOf(c.text);
    EXPECT_STREQ(line.commandWord, c.commandWord);
    EXPECT_EQ(commandWordOf(line.commandWord), c.command);
    EXPECT_STREQ(line.accountWord, c.accountWord);
    EXPECT_STREQ(line.password, c.password);
    ServiceAccount account;
    serviceAccountOf(line, &account);
    EXPECT_EQ(account.localSystem, c.localSystem);
    EXPECT_STREQ(account.account, c.account);
    EXPECT_EQ(account.hasPassword, c.hasPassword);
    if (account.hasPassword) {
        EXPECT_STREQ(account.password, c.password);
    }
}

constexpr CommandWord kNoExit = CommandWord::kNoExit;
constexpr CommandWord kService = CommandWord::kServiceProcess;

// An empty, unknown or differently cased first word means service-process mode. The first "@"
// splits the domain from the user, and a bare user gets ".\". Everything after the account word,
// inner spaces kept, is the password. A second space right after the command makes the account
// word empty, and the account is then LocalSystem.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineRules,
    ::testing::Values(
        LineCase{"empty", "", "", kService, "", "", true, "", false},
        LineCase{"blanksOnly", "  \t ", "", kService, "", "", true, "", false},
        LineCase{"add", "add", "add", kAdd, "", "", true, "", false},
        LineCase{"leadingBlanks", "  \tadd", "add", kAdd, "", "", true, "", false},
        LineCase{"domainAccount", "add dom@user secret", "add", kAdd, "dom@user", "secret", false,
                 "dom\\user", true},
        LineCase{"firstAtOnly", "add a@b@c pw", "add", kAdd, "a@b@c", "pw", false, "a\\b@c", true},
        LineCase{"localAccount", "add user", "add", kAdd, "user", "", false, ".\\user", true},
        LineCase{"nullPassword", "add user NULLPASSWORD", "add", kAdd, "user", "NULLPASSWORD",
                 false, ".\\user", false},
        LineCase{"nullPasswordIsCaseSensitive", "add user nullpassword", "add", kAdd, "user",
                 "nullpassword", false, ".\\user", true},
        LineCase{"passwordWithSpaces", "add user my pass  word", "add", kAdd, "user",
                 "my pass  word", false, ".\\user", true},
        LineCase{"twoSpacesMakeAnEmptyAccountWord", "add  user", "add", kAdd, "", "user", true, "",
                 false},
        LineCase{"remove", "remove", "remove", kRemove, "", "", true, "", false},
        LineCase{"stop", "stop", "stop", kStop, "", "", true, "", false},
        LineCase{"start", "start", "start", kStart, "", "", true, "", false},
        LineCase{"noexit", "noexit", "noexit", kNoExit, "", "", true, "", false},
        LineCase{"wordsAfterOtherCommands", "stop now please", "stop", kStop, "now", "please",
                 false, ".\\now", true},
        LineCase{"capitalsAreNotACommand", "ADD", "ADD", kService, "", "", true, "", false},
        LineCase{"mixedCaseIsNotACommand", "NoExit", "NoExit", kService, "", "", true, "", false},
        LineCase{"unknownWord", "serve", "serve", kService, "", "", true, "", false}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(CommandLineFields, LongInputIsCutToTheFields) {
    // An account word of 300 characters: the command line field holds 255 characters, so the
    // word is cut there, and the account made from it is cut to 255 too.
    std::string word(300, 'u');
    std::string text = "add " + word + " pw";
    CommandLine line;
    splitCommandLine(text.c_str(), &line);
    // Of the 307 characters, "add " takes 4 and the account word gets the remaining 251, leaving
    // no room for " pw", so the password comes out empty.
    EXPECT_EQ(std::strlen(line.text), 255u);
    EXPECT_STREQ(line.commandWord, "add");
    EXPECT_EQ(std::string(line.accountWord), std::string(251, 'u'));
    EXPECT_STREQ(line.password, "");
    ServiceAccount account;
    serviceAccountOf(line, &account);
    // The ".\" prefix plus 251 characters is 253, under the limit, so no further cut happens.
    EXPECT_EQ(std::string(account.account), ".\\" + std::string(251, 'u'));

    // An account word that fills its field leaves ".\" plus the first 253 characters.
    std::memset(line.accountWord, 'v', 255);
    line.accountWord[255] = '\0';
    serviceAccountOf(line, &account);
    EXPECT_EQ(std::strlen(account.account), 255u);
    EXPECT_EQ(std::string(account.account), ".\\" + std::string(253, 'v'));
}

// Joins argv[1] through argv[argc-1] with single spaces, skipping the program name; with argc 1
// the output is empty.
TEST(CommandLineFields, ArgumentsAreJoinedWithSingleSpacesAndCut) {
    const char* argv[] = {"nfs.exe", "add", "dom@user", "pass", "word", nullptr};
    char out[kFieldSize];
    joinArguments(5, argv, out, sizeof out);
    EXPECT_STREQ(out, "add dom@user pass word");

    joinArguments(1, argv, out, sizeof out);
    EXPECT_STREQ(out, "");

    std::string longWord(400, 'x');
    const char* longArgv[] = {"nfs.exe", "add", longWord.c_str(), nullptr};
    char small[16];
    std::memset(small, '#', sizeof small);
    // A limit of 12 keeps 11 characters plus the NUL, which is "add " and seven x's; the "#" after
    // that position shows the limit is obeyed, not the array size.
    joinArguments(3, longArgv, small, 12);
    EXPECT_STREQ(small, "add xxxxxxx");
    EXPECT_EQ(small[12], '#') << "nothing written past the field";
}

// Takes everything through the last backslash as the directory and puts nfs.exe and nfs.cfg beside
// it, ignoring the running file's own name; with no backslash the directory is empty and the bare
// names remain.
TEST(ProgramPaths, ServiceProgramIsNfsExeBesideTheRunningFile) {
    ProgramPaths paths;
    programPathsOf("C:\\srv\\bin\\other-name.exe", &paths);
    EXPECT_STREQ(paths.directory, "C:\\srv\\bin\\");
    EXPECT_STREQ(paths.serviceProgram, "C:\\srv\\bin\\nfs.exe");
    EXPECT_STREQ(paths.configuration, "C:\\srv\\bin\\nfs.cfg");

    programPathsOf("nfs-copy", &paths);
    EXPECT_STREQ(paths.directory, "");
    EXPECT_STREQ(paths.serviceProgram, "nfs.exe");
    EXPECT_STREQ(paths.configuration, "nfs.cfg");
}

}  // namespace
