// nfs.cfg: settings of the process, read once at the very start of every run.
//
// Lines of text; before a line is looked at every white-space character is removed wherever it
// stands and every other character is upper-cased. The one key is IGNORE_CASE (decimal value,
// read like atoi): nonzero makes MOUNT match export names without regard to case.
#pragma once

constexpr int kConfigOk = 0;
constexpr int kConfigEmptyValue = 5;    // a line "IGNORE_CASE=" with nothing after the sign
constexpr int kConfigCannotOpen = 123;  // the file cannot be opened

extern int ignoreCaseSetting;

// Reads the configuration file (a Windows-form path) and returns its result code. Reading stops
// at the first line that is not an IGNORE_CASE line once an error has been met; the code keeps
// the last error.
int readConfiguration(const char* path);

// The configuration file of a program: its path with the last three characters replaced by
// "cfg" (nfs.exe -> nfs.cfg).
void configurationPath(const char* programPath, char* out, unsigned long outSize);
