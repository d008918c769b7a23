// The exports file: read once at start-up into the export table.
//
// The file is read whole, as bytes, into one buffer that stays for the run; every text of the
// records (names, paths, host texts) is a piece of it, ended by a NUL written over the
// delimiter that followed it. Format, line by line (every line counts for the line numbers of
// messages, comments and blank lines included):
//   - LF ends a line; CR LF and a lone CR (old Macintosh files) end it as well. A file without a
//     final line end reads as if it had one.
//   - A line starting with '#', a space, a tab or a line end is skipped whole.
//   - Otherwise: the export name up to the first blank or line end; then either the line end,
//     or blanks, one '-' and comma-separated options up to the line end. Blanks inside the
//     option list belong to the option they stand in.
//   - Option keys are tried as prefixes, in this order, and the first that matches decides:
//     anon= access= root= ro[=] lc uc path= rw[=] uid= gid= umask= dmask=.
// Choices of this loader beyond that format:
//   - At most 32 export lines (the mount list keeps one bit per export): a 33rd export line
//     refuses the whole file with a message naming its line.
//   - A host-list option given twice on one line: the later list replaces the earlier one, as a
//     later option replaces an earlier one for every other field.
//   - umask= and dmask= keep only their low 9 bits (octal 777); nothing above reaches the
//     handle's case bits or the other mask.
//   - An export whose local directory cannot enter the namespace (relative path, drive clash,
//     no free block, too long) refuses the file at load time instead of serving an export that
//     no handle could ever reach.
#pragma once

#include <cstddef>

#include "mount/export_table.h"

enum class ExportsOutcome {
    kLoaded,      // the table holds the file's exports
    kUnreadable,  // the text could not be read (or memory failed): empty table, serve on
    kMissing,     // the file cannot be opened: "Missing file:%s\n", exit status 1
    kRefused,     // a syntax error or an unusable export: message box, exit status 0
};

struct ExportsLoadResult {
    ExportsOutcome outcome;
    int exitStatus;      // 1 for kMissing, 0 for kRefused, -1 when the server goes on
    char message[1024];  // the message to show; empty for kLoaded and kUnreadable
};

// Reads and parses the file (a Windows-form path) into exportTable, enters every export's
// local directory into the namespace (after the whole file has parsed) and looks up the
// machine names of its host lists. Never ends the process; on any outcome but kLoaded the
// table is left empty. A null path loads nothing (kLoaded, empty table). The previous load's
// text and lists are released first.
ExportsLoadResult readExports(const char* path);

// readExports, then: kMissing ends the process through fatalReport; kRefused shows the
// message in a box titled "NFS Server Error" (type 0x201000) and ends with exit status 0;
// otherwise returns and the server runs on.
void loadExports(const char* path);
