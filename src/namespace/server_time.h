// The server start time: seconds at server start, the stamp of every handle the server issues
// except export-root handles (which carry the root stamp 1). Set once by the server body.
#pragma once

#include <cstdint>

extern uint32_t serverStartTime;
