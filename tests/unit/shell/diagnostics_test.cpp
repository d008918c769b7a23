// Error reports and the log file: event-log strings, the message-box line on standard error,
// the log file path and the log line format.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "shell/diagnostics.h"

namespace {

// A single trailing newline is dropped only when the whole text, newline included, is at most 255
// characters long. In "two\nlines\n" only the final newline goes.
TEST(Diagnostics, EventLogStringDropsOnlyAShortTrailingNewline) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"cannot create udp service.\n", "cannot create udp service."},
        {"no newline", "no newline"},
        {"", ""},
        {"\n", ""},
        {std::string(254, 'x') + "\n", std::string(254, 'x')},         // 255 characters
        {std::string(255, 'x') + "\n", std::string(255, 'x') + "\n"},  // 256: kept whole
        {"two\nlines\n", "two\nlines"},
    };
    for (const Case& c : cases) {
        char out[1024];
        eventLogString(c.text.c_str(), out, sizeof out);
        // The streamed length tells which case failed, since the long strings look alike in the
        // output.
        EXPECT_EQ(out, c.expected) << c.text.size();
    }
}

TEST(Diagnostics, ErrorReportWithoutEventSourceIsOneLineOnStandardError) {
    // errorReport writes to standard error only when no event source is registered, so the test
    // needs that state to begin with.
    ASSERT_FALSE(eventSourceRegistered());
    ::testing::internal::CaptureStderr();
    errorReport("Error: Unknown error (%d) in OpenSCManager\n", 1234);
    std::string shown = ::testing::internal::GetCapturedStderr();
    // The text gets the "NFS Server Message: " prefix. The format's own newline ends the line, and
    // no second one is added.
    EXPECT_EQ(shown, "NFS Server Message: Error: Unknown error (1234) in OpenSCManager\n");
}

// The file name after the last backslash is replaced with NFS.LOG. A path with no backslash keeps
// its whole name and gets "-NFS.LOG" appended.
TEST(Diagnostics, LogFileSitsBesideTheProgram) {
    char out[256];
    logFilePath("C:\\nfs\\nfs.exe", out, sizeof out);
    EXPECT_STREQ(out, "C:\\nfs\\NFS.LOG");
    logFilePath("\\srv\\bin\\nfs.exe", out, sizeof out);
    EXPECT_STREQ(out, "\\srv\\bin\\NFS.LOG");
    logFilePath("nfs.exe", out, sizeof out);
    EXPECT_STREQ(out, "nfs.exe-NFS.LOG");
}

// A fixed clock gives both log lines the same timestamp, so the expected contents can be written
// out exactly.
uint32_t fixedTime() {
    return 1700000000;
}  // 2023-11-14 22:13:20 UTC

TEST(Diagnostics, LogLinesAreAppendedWithTheLocalDateAndTime) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / "zarvo-diagnostics-log";
    // Removing the directory first makes the log file start absent, so the contents hold only this
    // test's two appended lines.
    fs::remove_all(dir);
    fs::create_directories(dir);
    char logPath[1024];
    platform::hostPathToWindows((dir / "NFS.LOG").c_str(), logPath, sizeof logPath);
    // With TZ set to UTC, the local time that appendLogLine formats equals the UTC value of the
    // fixed clock.
    setenv("TZ", "UTC", 1);
    platform::setClockSource(fixedTime);
    appendLogLine(logPath, "NFS Service starting");
    appendLogLine(logPath, "NFS Service stopped");
    platform::setClockSource(nullptr);
    std::ifstream in(dir / "NFS.LOG");
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each line is "MM/DD/YY HH:MM:SS: " followed by the message and a newline, and the second
    // call appends after the first.
    EXPECT_EQ(contents,
              "11/14/23 22:13:20: NFS Service starting\n11/14/23 22:13:20: NFS Service stopped\n");
    fs::remove_all(dir);
}

}  // namespace
