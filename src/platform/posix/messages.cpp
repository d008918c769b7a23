// Messages for the user on a POSIX host: the message box is one line on the standard error
// stream (it never blocks), the event log is syslog with the source name as ident.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace platform {

void messageBox(const char* text, const char* title, uint32_t /*style*/) {
    // One line: a trailing newline of the text ends the line, inner ones are kept as they are.
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    std::fprintf(stderr, "%s: %.*s\n", title, static_cast<int>(length), text);
    std::fflush(stderr);
}

void writeNotice(const char* text) {
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    std::fprintf(stderr, "%.*s\n", static_cast<int>(length), text);
    std::fflush(stderr);
}

namespace {
struct SyslogSource {
    char ident[64];
};
}  // namespace

EventSource registerEventSource(const char* name) {
    auto* source = static_cast<SyslogSource*>(std::calloc(1, sizeof(SyslogSource)));
    if (source == nullptr) return nullptr;
    std::snprintf(source->ident, sizeof source->ident, "%s", name);
    ::openlog(source->ident, LOG_PID, LOG_DAEMON);
    return source;
}

void deregisterEventSource(EventSource source) {
    if (source == nullptr) return;
    ::closelog();
    std::free(source);
}

void reportErrorEvent(EventSource source, const char* text) {
    if (source == nullptr) return;
    ::syslog(LOG_ERR, "%s", text);
}

void suppressCriticalErrorBoxes() {}

void exitProcess(int status) {
    std::exit(status);
}

}  // namespace platform
