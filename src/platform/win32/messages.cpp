// Messages for the user on Windows: MessageBoxA, the event log, the error mode and the exit
// path.
//
// Every message box is also passed, as the line "<title>: <text>", to OutputDebugStringA
// before the box is shown, and so is every notice: a debugger or a debug-output viewer (and the
// tests, which run the server without a desktop) can read what the user was told even when no box
// can appear, and a box that blocks does not hide the text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/win32/windows_headers.h"

namespace platform {

namespace {

// Debug-output readers may cut long strings (escaped, a piece of 64 bytes stays below 300
// characters): the line goes out in pieces of this size, which together give the line again.
constexpr size_t kDebugPiece = 64;

void debugOutputLine(const char* title, const char* text) {
    // One line, as on hosts without a desktop: trailing line ends of the text are dropped and
    // one newline ends the line.
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    char line[2048];
    int written =
        title != nullptr
            ? std::snprintf(line, sizeof line, "%s: %.*s\n", title, static_cast<int>(length), text)
            : std::snprintf(line, sizeof line, "%.*s\n", static_cast<int>(length), text);
    if (written < 0) return;
    size_t total =
        static_cast<size_t>(written) < sizeof line ? static_cast<size_t>(written) : sizeof line - 1;
    for (size_t offset = 0; offset < total; offset += kDebugPiece) {
        char piece[kDebugPiece + 1];
        size_t size = total - offset < kDebugPiece ? total - offset : kDebugPiece;
        std::memcpy(piece, line + offset, size);
        piece[size] = '\0';
        OutputDebugStringA(piece);
    }
}

}  // namespace

void messageBox(const char* text, const char* title, uint32_t style) {
    if (text == nullptr) text = "";
    if (title == nullptr) title = "";
    debugOutputLine(title, text);
    MessageBoxA(nullptr, text, title, style);
}

void writeNotice(const char* text) {
    if (text == nullptr) text = "";
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    // The standard error stream when the program has one (run from a console); the debug
    // output always, as with the boxes.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(length), text);
    std::fflush(stderr);
    debugOutputLine(nullptr, text);
}

EventSource registerEventSource(const char* name) {
    return RegisterEventSourceA(nullptr, name);
}

void deregisterEventSource(EventSource source) {
    if (source != nullptr) DeregisterEventSource(source);
}

void reportErrorEvent(EventSource source, const char* text) {
    if (source == nullptr) return;
    const char* strings[1] = {text};
    ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
}

void suppressCriticalErrorBoxes() {
    SetErrorMode(SEM_FAILCRITICALERRORS);
}

void exitProcess(int status) {
    std::exit(status);
}

}  // namespace platform
