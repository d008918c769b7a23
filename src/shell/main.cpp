#include <cstring>

#include "rpc/server.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "noexit") == 0) runServer();
    return 0;
}
