#include "mount/exports_file.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mount/host_lists.h"
#include "namespace/node_store.h"
#include "namespace/paths.h"
#include "platform/platform.h"
#include "shell/diagnostics.h"

namespace {

// The current load's file text and host arrays; released when the next load begins.
char* exportsText = nullptr;
std::vector<void*> listStorage;

// Windows-form local directory of each record, for sharing roots between records.
constexpr size_t kLocalDirectorySize = 1024;
char localDirectories[kMaxExports][kLocalDirectorySize];

void releasePreviousLoad() {
    std::free(exportsText);
    exportsText = nullptr;
    for (void* block : listStorage) std::free(block);
    listStorage.clear();
    exportTable = ExportTable{};
}

ExportsLoadResult outcome(ExportsOutcome kind, int exitStatus, const char* format = nullptr, ...)
    __attribute__((format(printf, 3, 4)));
ExportsLoadResult outcome(ExportsOutcome kind, int exitStatus, const char* format, ...) {
    ExportsLoadResult result{kind, exitStatus, ""};
    if (format != nullptr) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(result.message, sizeof result.message, format, arguments);
        va_end(arguments);
    }
    if (kind != ExportsOutcome::kLoaded) exportTable.count = 0;
    return result;
}

bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Start of the next line for a line end at `at`: CR LF is one line end, and so are a lone CR
// and a lone LF.
size_t afterLineEnd(const char* text, size_t at) {
    return text[at] == '\r' && text[at + 1] == '\n' ? at + 2 : at + 1;
}

// The position of the comma or line end that ends a value starting at `from`. The text always
// ends in CR LF, so the scan stops inside the buffer.
size_t valueEnd(const char* text, size_t from) {
    while (text[from] != ',' && !isLineEnd(text[from])) ++from;
    return from;
}

// atoi: blanks and a sign, then digits up to the first non-digit; no digits gives 0. Wraps
// modulo 2^32 instead of overflowing.
uint32_t decimalValue(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    uint32_t value = 0;
    while (*text >= '0' && *text <= '9') value = value * 10 + static_cast<uint32_t>(*text++ - '0');
    return negative ? 0u - value : value;
}

// "%o": blanks and a sign, then octal digits; no octal digit gives 0.
uint32_t octalValue(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    uint32_t value = 0;
    while (*text >= '0' && *text <= '7') value = value * 8 + static_cast<uint32_t>(*text++ - '0');
    return negative ? 0u - value : value;
}

constexpr uint32_t kMaskBits = 0777;

enum class Option { kAnon, kAccess, kRoot, kRo, kLc, kUc, kPath, kRw, kUid, kGid, kUmask, kDmask };

struct OptionKey {
    const char* key;
    const char* label;  // the key without "=", as messages name it
    Option option;
};

// Tried as prefixes in this order: "root=" before "ro", and anything else beginning with "ro",
// "rw", "lc" or "uc" is taken as that flag.
constexpr OptionKey kOptionKeys[] = {
    {"anon=", "anon", Option::kAnon},    {"access=", "access", Option::kAccess},
    {"root=", "root", Option::kRoot},    {"ro", "ro", Option::kRo},
    {"lc", "lc", Option::kLc},           {"uc", "uc", Option::kUc},
    {"path=", "path", Option::kPath},    {"rw", "rw", Option::kRw},
    {"uid=", "uid", Option::kUid},       {"gid=", "gid", Option::kGid},
    {"umask=", "umask", Option::kUmask}, {"dmask=", "dmask", Option::kDmask},
};

const OptionKey* matchKey(const char* text) {
    for (const OptionKey& key : kOptionKeys) {
        if (std::strncmp(text, key.key, std::strlen(key.key)) == 0) return &key;
    }
    return nullptr;
}

// Splits the NUL-terminated value at its colons into a new host list (one empty host for an
// empty value). False when memory fails.
bool makeHostList(char* value, HostList* list) {
    uint32_t count = 1;
    for (const char* p = value; *p != '\0'; ++p) count += *p == ':' ? 1 : 0;
    auto** hosts = static_cast<char**>(std::malloc(count * sizeof(char*)));
    auto* resolved = static_cast<HostAddresses*>(std::calloc(count, sizeof(HostAddresses)));
    if (hosts != nullptr) listStorage.push_back(hosts);
    if (resolved != nullptr) listStorage.push_back(resolved);
    if (hosts == nullptr || resolved == nullptr) return false;
    uint32_t index = 0;
    hosts[index++] = value;
    for (char* p = value; *p != '\0'; ++p) {
        if (*p != ':') continue;
        *p = '\0';
        hosts[index++] = p + 1;
    }
    // A second list for the same option replaces the first (whose arrays stay until the
    // next load).
    *list = HostList{count, hosts, resolved};
    return true;
}

enum class LineStatus { kDone, kSyntaxError, kNoMemory };

struct LineParse {
    LineStatus status;
    size_t next;  // start of the following line
};

// Parses the options of one export line from `at` (just after the minus sign) into the
// record. On a syntax error the message is written to result.
LineParse parseOptions(char* text, size_t at, int lineNumber, ExportRecord* record,
                       ExportsLoadResult* result) {
    for (;;) {
        const OptionKey* key = matchKey(text + at);
        if (key == nullptr) {
            *result = outcome(ExportsOutcome::kRefused, 0, "Line %d:Unknown option \"%.8s\" found",
                              lineNumber, text + at);
            return {LineStatus::kSyntaxError, 0};
        }
        size_t valueStart = at + std::strlen(key->key);
        bool takesValue = key->key[std::strlen(key->key) - 1] == '=';
        Option option = key->option;
        if ((option == Option::kRo || option == Option::kRw) && text[valueStart] == '=') {
            ++valueStart;
            takesValue = true;
        }
        const size_t end = takesValue ? valueEnd(text, valueStart) : valueStart;
        const char delimiter = text[end];
        if (delimiter != ',' && !isLineEnd(delimiter)) {
            *result =
                outcome(ExportsOutcome::kRefused, 0,
                        "Line %d:Missing delimiter after option \"%s\"", lineNumber, key->label);
            return {LineStatus::kSyntaxError, 0};
        }
        const size_t next = delimiter == ',' ? end + 1 : afterLineEnd(text, end);
        text[end] = '\0';
        char* value = text + valueStart;

        switch (option) {
            case Option::kAnon:
                record->anonUid = static_cast<int32_t>(decimalValue(value));
                break;
            case Option::kAccess:
                if (!makeHostList(value, &record->accessHosts)) return {LineStatus::kNoMemory, 0};
                break;
            case Option::kRoot:
                if (!makeHostList(value, &record->rootHosts)) return {LineStatus::kNoMemory, 0};
                break;
            case Option::kRo:
                if (!takesValue)
                    record->readOnly = 1;
                else if (!makeHostList(value, &record->roHosts))
                    return {LineStatus::kNoMemory, 0};
                break;
            case Option::kRw:
                if (!takesValue)
                    record->readOnly = 0;
                else if (!makeHostList(value, &record->rwHosts))
                    return {LineStatus::kNoMemory, 0};
                break;
            case Option::kLc:
                record->caseMode = -1;
                break;
            case Option::kUc:
                record->caseMode = 1;
                break;
            case Option::kPath:
                record->localPath = value;
                break;
            case Option::kUid:
                record->ownerUid = static_cast<uint16_t>(decimalValue(value));
                break;
            case Option::kGid:
                record->ownerGid = static_cast<uint16_t>(decimalValue(value));
                break;
            case Option::kUmask:
                record->fileMask = octalValue(value) & kMaskBits;
                break;
            case Option::kDmask:
                record->dirMask = octalValue(value) & kMaskBits;
                break;
        }
        if (delimiter != ',') return {LineStatus::kDone, next};
        at = next;
    }
}

// Walks the text (its own `length` bytes, followed by CR LF NUL) line by line into the table.
ExportsLoadResult parseExportsText(char* text, size_t length) {
    ExportsLoadResult result = outcome(ExportsOutcome::kLoaded, -1);
    int lineNumber = 0;
    size_t at = 0;
    while (at < length) {
        ++lineNumber;
        const char first = text[at];
        if (first == '#' || isBlank(first) || isLineEnd(first)) {
            size_t end = at;
            while (!isLineEnd(text[end])) ++end;
            at = afterLineEnd(text, end);
            continue;
        }
        if (exportTable.count == kMaxExports) {
            return outcome(ExportsOutcome::kRefused, 0,
                           "Line %d:More than %u exports; the file is refused", lineNumber,
                           kMaxExports);
        }
        ExportRecord& record = exportTable.records[exportTable.count];
        record = ExportRecord{};
        record.anonUid = 65535;
        record.name = text + at;

        size_t end = at;
        while (!isBlank(text[end]) && !isLineEnd(text[end])) ++end;
        if (isLineEnd(text[end])) {
            at = afterLineEnd(text, end);
            text[end] = '\0';
        } else {
            text[end] = '\0';
            size_t p = end + 1;
            while (isBlank(text[p])) ++p;
            if (text[p] != '-')
                return outcome(ExportsOutcome::kRefused, 0, "Line %d:Missing minus sign",
                               lineNumber);
            const LineParse line = parseOptions(text, p + 1, lineNumber, &record, &result);
            if (line.status == LineStatus::kSyntaxError) return result;
            if (line.status == LineStatus::kNoMemory)
                return outcome(ExportsOutcome::kUnreadable, -1);
            at = line.next;
        }
        ++exportTable.count;
    }
    return result;
}

// Enters every export's local directory into the namespace, in table order; a directory
// written exactly like an earlier one (after conversion to the Windows form) shares its root.
ExportsLoadResult resolveRoots() {
    for (uint32_t i = 0; i < exportTable.count; ++i) {
        ExportRecord& record = exportTable.records[i];
        const char* local = record.localPath != nullptr ? record.localPath : record.name;
        if (std::strlen(local) >= kLocalDirectorySize) {
            return outcome(ExportsOutcome::kRefused, 0,
                           "Export %.200s: the local directory is too long\n", record.name);
        }
        platform::hostPathToWindows(local, localDirectories[i], kLocalDirectorySize);

        bool shared = false;
        for (uint32_t earlier = 0; earlier < i && !shared; ++earlier) {
            if (std::strcmp(localDirectories[earlier], localDirectories[i]) != 0) continue;
            record.rootWord = exportTable.records[earlier].rootWord;
            record.rootNode = exportTable.records[earlier].rootNode;
            shared = true;
        }
        if (shared) continue;

        record.rootWord = exportRootWord(localDirectories[i]);
        if (record.rootWord == 0) {
            ExportsLoadResult result = outcome(ExportsOutcome::kRefused, 0);
            describeExportRootFailure(record.name, result.message, sizeof result.message);
            return result;
        }
        record.rootNode = objectOfWord(record.rootWord).node;
    }
    return outcome(ExportsOutcome::kLoaded, -1);
}

}  // namespace

ExportsLoadResult readExports(const char* path) {
    releasePreviousLoad();
    if (path == nullptr) return outcome(ExportsOutcome::kLoaded, -1);

    const int descriptor = platform::openFile(path, platform::kOpenRead, 0);
    if (descriptor < 0) return outcome(ExportsOutcome::kMissing, 1, "Missing file:%s\n", path);

    platform::StatRecord status{};
    const bool sized = platform::statDescriptor(descriptor, &status) == 0;
    const size_t size = sized ? status.size : 0;
    char* text = sized ? static_cast<char*>(std::malloc(size + 16)) : nullptr;
    size_t got = 0;
    while (text != nullptr && got < size) {
        const uint32_t chunk =
            static_cast<uint32_t>(size - got < 0x40000000 ? size - got : 0x40000000);
        const int count = platform::readFile(descriptor, text + got, chunk);
        if (count <= 0) break;
        got += static_cast<size_t>(count);
    }
    platform::closeFile(descriptor);
    if (text == nullptr || got != size) {
        std::free(text);
        return outcome(ExportsOutcome::kUnreadable, -1);
    }
    text[size] = '\r';
    text[size + 1] = '\n';
    text[size + 2] = '\0';
    exportsText = text;

    ExportsLoadResult result = parseExportsText(text, size);
    if (result.outcome != ExportsOutcome::kLoaded) return result;
    // Roots only after the whole file has parsed: a syntax error leaves the namespace alone.
    result = resolveRoots();
    if (result.outcome != ExportsOutcome::kLoaded) return result;
    resolveExportHosts(exportTable.records, exportTable.count);
    return result;
}

void loadExports(const char* path) {
    const ExportsLoadResult result = readExports(path);
    if (result.outcome == ExportsOutcome::kMissing) fatalReport("%s", result.message);
    if (result.outcome == ExportsOutcome::kRefused) {
        platform::messageBox(result.message, "NFS Server Error", 0x201000);
        platform::exitProcess(0);
    }
}
