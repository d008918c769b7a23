// Conversion of the system's Windows-form paths into POSIX host paths, at the file-system
// boundary of the POSIX platform layer.
//
//   share form   \\server\share\dir  ->  //server/share/dir  (backslashes become slashes)
//   drive form   C:\srv\data         ->  /srv/data           (any drive names the host root)
//   rooted form  \srv\data           ->  /srv/data
//   relative     data\sub            ->  data/sub
#pragma once

#include <cstddef>

namespace platform {

// Writes the host form of a Windows-form path into out. Returns false (errno ENAMETOOLONG)
// when it does not fit in outSize bytes, or (errno ENOENT) for a null path.
bool windowsPathToHost(const char* path, char* out, size_t outSize);

}  // namespace platform
