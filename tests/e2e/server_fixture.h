// Runs the real nfs.exe for end-to-end tests: a fresh program directory holding a copy of the
// executable, its exports file and (optionally) nfs.cfg; the server runs in the foreground
// ("noexit") and is killed when the instance goes away. One server at a time: it binds UDP port
// 2049.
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
    std::string errors() const { return readFile("stderr.txt"); }
    // Runs a program of the program directory (nfs.exe unless named) with the arguments to
    // its end, waiting at most timeoutMillis: its exit status (-1 when it did not end) and its
    // standard error in *errors.
    int run(const std::vector<std::string>& arguments, std::string* errors = nullptr,
            const std::string& program = "nfs.exe", int timeoutMillis = 60000);

    uint16_t mountPort(uint32_t protocol) const;

private:
    std::string directory_;
    platform::ProcessId process_ = -1;
};
