// Runs the real nfs.exe for end-to-end tests: a fresh program directory holding a copy of the
// executable, its exports file and (optionally) nfs.cfg; the server runs in the foreground
// ("noexit") and is killed when the instance goes away. One server at a time: it binds UDP port
// 2049.
//
// Two environment variables run the same tests against another build: ZARVO_SERVER_EXE names
// the nfs.exe to copy (instead of the one built beside the tests), and ZARVO_SERVER_RUNNER a
// program that runs it (the Windows build runs under "wine"). Under a runner the server's
// messages are read from its debug output (OutputDebugStringA, shown by Wine's debugstr
// channel on the standard error stream) instead of its standard error stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

class ServerInstance {
public:
    ServerInstance();
    ~ServerInstance();
    ServerInstance(const ServerInstance&) = delete;
    ServerInstance& operator=(const ServerInstance&) = delete;

    // Host path of something inside the program directory.
    std::string path(const std::string& relative = "") const;
    // Creates a directory (and its parents) inside the program directory; returns its path.
    std::string makeDir(const std::string& relative) const;
    void writeFile(const std::string& relative, const std::string& content) const;
    std::string readFile(const std::string& relative) const;
    void writeExports(const std::string& text) const { writeFile("exports", text); }
    void writeConfig(const std::string& text) const { writeFile("nfs.cfg", text); }

    // Starts nfs.exe with the arguments and waits until NFS answers on port 2049. False when
    // the process ended first (see exitStatus) or never answered.
    bool start(const std::vector<std::string>& arguments = {"noexit"});
    // Starts without waiting for readiness (for start-up failure tests).
    void launch(const std::vector<std::string>& arguments);
    // Waits for the process to end; its exit status, or -1 when it is still running.
    int waitExit(int timeoutMillis);
    void stop();
    // What the server showed the user, in the order shown: each message box as one line
    // "<title>: <text>" (and each notice as one line), whichever build runs.
    std::string messages() const;
    std::string errors() const { return messages(); }
    // Runs a program of the program directory (nfs.exe unless named) with the arguments to
    // its end, waiting at most timeoutMillis: its exit status (-1 when it did not end) and what
    // it showed the user (as messages() reads it) in *errors.
    int run(const std::vector<std::string>& arguments, std::string* errors = nullptr,
            const std::string& program = "nfs.exe", int timeoutMillis = 60000);

    // The server runs through a runner: the Windows build under Wine.
    static bool underWine();
    // A path inside the program directory in drive form, as a Windows user writes a local
    // path: "Z:	mp\..." under Wine, whose drive Z: is the host's root; "C:	mp\..." for
    // the POSIX build, which takes any drive letter for the host's root.
    std::string driveFormPath(const std::string& relative) const;

    uint16_t mountPort(uint32_t protocol) const;

private:
    platform::ProcessId startProgram(const std::string& program,
                                     const std::vector<std::string>& arguments,
                                     const std::string& errorFile) const;
    std::string messagesIn(const std::string& errorFile) const;
    static void endProcess(platform::ProcessId process, const std::string& imageName);

    std::string directory_;
    platform::ProcessId process_ = -1;
};
