/*
 * Reads the IGNORE_CASE setting from the configuration file into ignoreCaseSetting and derives
 * that file's path from the program path. Each line is stripped of white space and upper-cased
 * first, so "ignore_case = 1" reads as IGNORE_CASE=1.
 */
#include "shell/config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

int ignoreCaseSetting = 0;

namespace {

constexpr char kIgnoreCaseKey[] = "IGNORE_CASE=";
constexpr size_t kKeyLength = sizeof kIgnoreCaseKey - 1;

// Removes every white-space character and upper-cases the rest, in place.
void normaliseLine(char* line) {
    char* out = line;
    for (const char* in = line; *in != '\0'; ++in) {
        unsigned char c = static_cast<unsigned char>(*in);
        if (std::isspace(c)) continue;
        *out++ = static_cast<char>(std::toupper(c));
    }
    *out = '\0';
}

}  // namespace

int readConfiguration(const char* path) {
    // Reset first, so a missing file, or a file without the key, leaves case-sensitive matching.
    ignoreCaseSetting = 0;
    std::FILE* file = platform::openTextFile(path, "r");
    if (file == nullptr) return kConfigCannotOpen;
    int result = kConfigOk;
    char line[256];
    // fgets with 255 reads at most 254 characters; a longer line comes in several pieces.
    while (std::fgets(line, 255, file) != nullptr) {
        normaliseLine(line);
        if (std::strncmp(line, kIgnoreCaseKey, kKeyLength) == 0) {
            // Only an empty value is an error; a value such as YES is taken by atoi as 0.
            if (line[kKeyLength] == '\0')
                result = kConfigEmptyValue;
            else
                ignoreCaseSetting = std::atoi(line + kKeyLength);
        } else if (result != kConfigOk) {
            // A later IGNORE_CASE line is still applied after an error, but the error code stays.
            break;
        }
    }
    std::fclose(file);
    return result;
}

void configurationPath(const char* programPath, char* out, unsigned long outSize) {
    size_t length = std::strlen(programPath);
    // For example, C:\nfs\nfs.exe keeps C:\nfs\nfs. and gains cfg; a path shorter than three
    // characters gives just cfg.
    size_t keep = length >= 3 ? length - 3 : 0;
    std::snprintf(out, outSize, "%.*scfg", static_cast<int>(keep), programPath);
}
