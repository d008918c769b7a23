/*
 * Storage of the server start time; 0 until the server body sets it.
 */
#include "namespace/server_time.h"

uint32_t serverStartTime = 0;
