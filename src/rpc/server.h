// The server body: brings up MOUNT on UDP and TCP and NFS on UDP port 2049, registers both with
// the port mapper and serves requests until the process ends. It never returns: start-up
// failures end the process with their report (status 1), a failed NFS socket silently with 0.
#pragma once

[[noreturn]] void runServer();

// The exports file beside the program: the program path cut before its last backslash, then
// "\exports".
void exportsFilePath(const char* programPath, char* out, unsigned long outSize);
