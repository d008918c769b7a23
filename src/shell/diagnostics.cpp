/*
 * Holds the event-source handle, the shared format buffer and the stop-event callback that the
 * reporting functions work with. errorReport and fatalReport format into one static buffer and
 * pass it to reportError. reportError shows a topmost box plus an event-log entry while the source
 * is registered, and an error-icon box otherwise; fatalReport then ends the process. stopSignal
 * combines a report with deregistration and the stop callback, and logLine formats a line and
 * appends it to NFS.LOG beside the program.
 */
#include "shell/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

namespace {

constexpr const char* kMessageTitle = "NFS Server Message";
platform::EventSource eventSource = nullptr;
// Shared by errorReport and fatalReport, so one report must be finished before the next one is
// formatted.
char messageBuffer[kMessageBufferSize];
void (*stopEventSignaller)() = nullptr;

}  // namespace

void registerNfsEventSource(const char* name) {
    eventSource = platform::registerEventSource(name);
}

void deregisterNfsEventSource() {
    if (eventSource == nullptr) return;
    platform::deregisterEventSource(eventSource);
    eventSource = nullptr;
}

bool eventSourceRegistered() {
    return eventSource != nullptr;
}

void eventLogString(const char* text, char* out, size_t outSize) {
    if (outSize == 0) return;
    size_t length = std::strlen(text);
    // Only a short text ending in a newline is trimmed: "Timeout\n" gives "Timeout", while a
    // 300-character line keeps its newline. The copy is then cut to outSize - 1.
    if (length > 0 && length < 256 && text[length - 1] == '\n') --length;
    if (length >= outSize) length = outSize - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

void reportError(const char* text) {
    if (eventSource != nullptr) {
        platform::messageBox(text, kMessageTitle, platform::kBoxTopmost);
        char entry[kMessageBufferSize];
        eventLogString(text, entry, sizeof entry);
        platform::reportErrorEvent(eventSource, entry);
    } else {
        platform::messageBox(text, kMessageTitle, platform::kBoxIconError);
    }
}

void errorReport(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(messageBuffer, sizeof messageBuffer, format, arguments);
    va_end(arguments);
    reportError(messageBuffer);
}

void fatalReport(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(messageBuffer, sizeof messageBuffer, format, arguments);
    va_end(arguments);
    reportError(messageBuffer);
    platform::exitProcess(1);
}

void setStopEventSignaller(void (*signaller)()) {
    stopEventSignaller = signaller;
}

void signalStopEvent() {
    if (stopEventSignaller != nullptr) stopEventSignaller();
}

void stopSignal(const char* message) {
    if (message != nullptr) reportError(message);
    deregisterNfsEventSource();
    signalStopEvent();
}

void logFilePath(const char* programPath, char* out, size_t outSize) {
    if (outSize == 0) return;
    const char* lastBackslash = std::strrchr(programPath, '\\');
    if (lastBackslash != nullptr) {
        int keep = static_cast<int>(lastBackslash - programPath);
        // For example, C:\nfs\nfs.exe gives C:\nfs\NFS.LOG.
        std::snprintf(out, outSize, "%.*s\\NFS.LOG", keep, programPath);
    } else {
        std::snprintf(out, outSize, "%s-NFS.LOG", programPath);
    }
}

void appendLogLine(const char* logPath, const char* message) {
    std::time_t now = static_cast<std::time_t>(platform::currentTime());
    char line[kLogLineSize];
    std::tm local{};
    std::tm* parts = std::localtime(&now);
    // If localtime fails, the zeroed tm is formatted instead, so the line still gets a prefix.
    if (parts != nullptr) local = *parts;
    // strftime returns 0 when the prefix does not fit, and the message then starts the line.
    size_t prefix = std::strftime(line, sizeof line, "%x %X: ", &local);
    std::snprintf(line + prefix, sizeof line - prefix, "%s", message);

    std::FILE* file = platform::openTextFile(logPath, "a");
    if (file == nullptr) return;
    std::fprintf(file, "%s\n", line);
    std::fclose(file);
}

void logLine(const char* format, ...) {
    char message[kLogLineSize];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    char programPath[1024];
    platform::moduleFileName(programPath, sizeof programPath);
    char path[1024 + 16];
    logFilePath(programPath, path, sizeof path);
    appendLogLine(path, message);
}
