// Error reports, the event source and the NFS.LOG writer.
//
// Every error of the process goes through the reporter: a message box titled
// "NFS Server Message", and in service mode (while the event source "NFS" is registered) also
// an error entry of the event log. Fatal reports end the process with status 1.
#pragma once

#include <cstddef>

constexpr size_t kMessageBufferSize = 1024;
constexpr size_t kLogLineSize = 4096;

void registerNfsEventSource(const char* name);
void deregisterNfsEventSource();
bool eventSourceRegistered();

// Shows the text and, with an event source, logs it. The system passes only errors.
void reportError(const char* text);
// printf-style; the message is cut to the 1024-character buffer.
void errorReport(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalReport(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports the message (when given) unformatted, deregisters the event source and signals the
// service's stop event (when the service set one up).
void stopSignal(const char* message);
// Set by the service main function: signals its stop event.
void setStopEventSignaller(void (*signaller)());
void signalStopEvent();

// The event-log string of a text: without its final newline when the text is not empty, ends
// in a newline and is shorter than 256 characters; otherwise unchanged.
void eventLogString(const char* text, char* out, size_t outSize);

// The log file beside the program: everything from the last backslash of the program path on
// replaced by "\NFS.LOG", or "-NFS.LOG" appended when the path has no backslash.
void logFilePath(const char* programPath, char* out, size_t outSize);

// Appends one line, "<date> <time>: <message>", to the log file; a file that cannot be opened
// loses the line silently.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, to a given log file path, with the message already formatted.
void appendLogLine(const char* logPath, const char* message);
