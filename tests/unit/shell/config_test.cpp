// nfs.cfg: the IGNORE_CASE key, its normalisation, result codes and where reading stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.h"
#include "shell/config.h"

namespace {

namespace fs = std::filesystem;

struct ConfigCase {
    const char* name;
    const char* text;  // null: no file
    int code;
    int setting;
};

class ConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigTest, ReadsSettingAndCode) {
    const ConfigCase& c = GetParam();
    // The directory name joins gtest's random seed with the case name, so each case gets its own
    // directory and parallel or repeated runs do not share a file.
    fs::path dir =
        fs::temp_directory_path() /
        ("zarvo-cfg-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + c.name);
    fs::create_directories(dir);
    fs::path file = dir / "nfs.cfg";
    // Removing any stale file first means the "missing" case really has no file, even if an
    // earlier run left one behind.
    fs::remove(file);
    // Binary mode writes the text byte for byte, so the "\r\n" of the lowerCaseWithBlanks case
    // reaches the reader unchanged.
    if (c.text != nullptr) std::ofstream(file, std::ios::binary) << c.text;
    char windowsPath[1024];
    platform::hostPathToWindows(file.string().c_str(), windowsPath, sizeof windowsPath);
    // None of the cases expects this value, so every expected setting proves that
    // readConfiguration wrote it. That includes the 0 of the missing-file case, which also returns
    // 123.
    ignoreCaseSetting = 42;
    EXPECT_EQ(readConfiguration(windowsPath), c.code);
    EXPECT_EQ(ignoreCaseSetting, c.setting);
    fs::remove_all(dir);
}

// The value is read as a leading integer: "yes" gives 0, "7days" gives 7 and "-1" gives -1. The
// key matches in any letter case and with surrounding blanks, and the last accepted line wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigTest,
    ::testing::Values(ConfigCase{"missing", nullptr, 123, 0}, ConfigCase{"empty", "", 0, 0},
                      ConfigCase{"on", "IGNORE_CASE=1\n", 0, 1},
                      ConfigCase{"lowerCaseWithBlanks", "  ignore_case \t= 1 \r\n", 0, 1},
                      ConfigCase{"word", "IGNORE_CASE=yes\n", 0, 0},
                      ConfigCase{"minusOne", "IGNORE_CASE=-1\n", 0, -1},
                      ConfigCase{"digitsThenText", "IGNORE_CASE=7days\n", 0, 7},
                      ConfigCase{"lastWins", "IGNORE_CASE=1\nother\nIGNORE_CASE=0\n", 0, 0},
                      // An empty value is error 5; a later good line still sets the value, and
                      // reading stops at the first other line.
                      ConfigCase{"emptyThenSetThenStop",
                                 "IGNORE_CASE=\nIGNORE_CASE=1\nx\nIGNORE_CASE=0\n", 5, 1},
                      ConfigCase{"noNewlineAtEnd", "IGNORE_CASE=3", 0, 3}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// configurationPath overwrites the final three characters of the program path, so "nfs.exe"
// becomes "nfs.cfg" whatever directory precedes it.
TEST(ConfigPath, ReplacesTheLastThreeCharacters) {
    char out[64];
    configurationPath("C:\\nfs\\nfs.exe", out, sizeof out);
    EXPECT_STREQ(out, "C:\\nfs\\nfs.cfg");
    configurationPath("\\srv\\server.exe", out, sizeof out);
    EXPECT_STREQ(out, "\\srv\\server.cfg");
}

}  // namespace
