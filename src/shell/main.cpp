// nfs.exe: the installer, the remote control, the foreground server and the service body in
// one program; the command word decides (shell/command_line.h).
#include "shell/command_line.h"

int main(int argc, char** argv) {
    return runProgram(argc, argv);
}
