// The exports file: options and defaults, line ends and numbering, every syntax message with
// its line number and exit status, the loader's limits, and the roots it enters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mount_fixture.h"
#include "namespace/paths.h"

namespace mount_test {
namespace {

struct Expected {
    std::string name;
    const char* localPath = nullptr;  // null: none
    int32_t anonUid = 65535;
    int32_t readOnly = 0;
    std::vector<std::string> access, root, ro, rw;
    uint16_t ownerUid = 0, ownerGid = 0;
    uint32_t fileMask = 0, dirMask = 0;
    int32_t caseMode = 0;
};

// Builds the expected record of a line that carries no options, so every field keeps the defaults
// set in Expected.
Expected named(const std::string& name) {
    Expected e;
    e.name = name;
    return e;
}

// Starts from the bare-name defaults and lets the lambda set only the fields that one case's
// options touch, so each case lists just what differs from a plain line.
template <typename Change>
Expected with(const std::string& name, Change change) {
    Expected e = named(name);
    change(e);
    return e;
}

// One exports text and the records it must produce, in file order; an empty records list means the
// text loads with no exports.
struct AcceptedCase {
    const char* title;
    std::string text;
    std::vector<Expected> records;
};

// Built once as a static, so the reference that ValuesIn copies from stays valid for the whole
// run.
const std::vector<AcceptedCase>& acceptedCases() {
    static const std::vector<AcceptedCase> cases = {
        {"empty file", "", {}},
        {"bare name without a line end", "C:\\data", {named("C:\\data")}},
        {"CR LF line ends",
         "C:\\a\r\nC:\\b -ro\r\n",
         {named("C:\\a"), with("C:\\b", [](Expected& e) { e.readOnly = 1; })}},
        {"lone CR ends a line",
         "C:\\a\rC:\\b -ro\r",
         {named("C:\\a"), with("C:\\b", [](Expected& e) { e.readOnly = 1; })}},
        {"comments, blank and indented lines are skipped",
         "# c -zz\n\n  C:\\skip -ro\n\tC:\\tab\n\r\nC:\\a -uid=5\n",
         {with("C:\\a", [](Expected& e) { e.ownerUid = 5; })}},
        {"hash inside a name is no comment", "C:\\a#b\n", {named("C:\\a#b")}},
        {"path with a blank, ro, negative anon",
         "/pub -path=C:\\my files,ro,anon=-2\n",
         {with("/pub",
               [](Expected& e) {
                   // The value of path= runs up to the comma, so the blank inside "my files" is
                   // kept.
                   e.localPath = "C:\\my files";
                   e.readOnly = 1;
                   e.anonUid = -2;
               })}},
        {"several blanks and tabs before the minus",
         "C:\\a \t  -ro\n",
         {with("C:\\a", [](Expected& e) { e.readOnly = 1; })}},
        {"host lists split at colons, texts kept exactly",
         "C:\\a -access=10.0.0.*:alpha,root=lab 1: x,ro=r1,rw=w1:w2\n",
         {with("C:\\a",
               [](Expected& e) {
                   // Host lists split at each colon, and the parts are stored as written, so "lab
                   // 1" keeps its blank and " x" keeps its leading blank.
                   e.access = {"10.0.0.*", "alpha"};
                   e.root = {"lab 1", " x"};
                   e.ro = {"r1"};
                   e.rw = {"w1", "w2"};
               })}},
        {"ro= and rw= leave the flag alone",
         "C:\\a -ro,rw=w\nC:\\b -ro=r\n",
         {with("C:\\a",
               [](Expected& e) {
                   // The bare ro flag sets readOnly, but rw=w only fills the rw list and does not
                   // clear it.
                   e.readOnly = 1;
                   e.rw = {"w"};
               }),
          with("C:\\b", [](Expected& e) { e.ro = {"r"}; })}},
        {"an empty host list value is one empty host",
         "C:\\a -access=\n",
         {with("C:\\a", [](Expected& e) { e.access = {""}; })}},
        {"a host list given twice: the later replaces",
         "C:\\a -access=a,access=b:c\n",
         {with("C:\\a",
               [](Expected& e) {
                   // The second access= drops the earlier list entirely instead of adding to it.
                   e.access = {"b", "c"};
               })}},
        {"later flags override earlier ones",
         "C:\\a -ro,rw,uc,lc\nC:\\b -lc,uc\n",
         {with("C:\\a", [](Expected& e) { e.caseMode = -1; }),
          with("C:\\b", [](Expected& e) { e.caseMode = 1; })}},
        {"numbers read like atoi",
         "C:\\a -anon=,uid= +12x,gid=70000\nC:\\b -uid=65537\n",
         {with("C:\\a",
               [](Expected& e) {
                   // An empty anon= reads as 0, " +12x" reads past the blank and sign and stops at
                   // the x to give 12, and gid=70000 wraps in the 16-bit field to 70000 - 65536 =
                   // 4464.
                   e.anonUid = 0;
                   e.ownerUid = 12;
                   e.ownerGid = 70000 - 65536;
               }),
          with("C:\\b", [](Expected& e) { e.ownerUid = 1; })}},
        {"octal masks",
         "C:\\a -umask=022,dmask=0\nC:\\b -umask=8,dmask= 17\n",
         {with("C:\\a", [](Expected& e) { e.fileMask = 18; }),
          with("C:\\b", [](Expected& e) { e.dirMask = 017; })}},
        {"masks keep only their low nine bits",
         "C:\\a -umask=1777,dmask=-1\n",
         {with("C:\\a",
               [](Expected& e) {
                   // 1777 octal masked to its low nine bits is 0777, and -1 has every bit set, so
                   // it also becomes 0777.
                   e.fileMask = 0777;
                   e.dirMask = 0777;
               })}},
        {"the same name twice gives two records",
         "C:\\d\nC:\\d -ro\n",
         {named("C:\\d"), with("C:\\d", [](Expected& e) { e.readOnly = 1; })}},
        {"share-form name",
         "\\\\srv\\pub -ro\n",
         {with("\\\\srv\\pub", [](Expected& e) { e.readOnly = 1; })}},
    };
    // Masks are read as octal: "022" is 18, "8" stops at a non-octal digit and gives 0, and " 17"
    // skips the blank and gives 017, which is 15.
    return cases;
}

class AcceptedExports : public MountTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedExports, GiveTheseRecords) {
    const AcceptedCase& c = GetParam();
    loadOk(c.text);
    // ASSERT here, so that a short table stops the test before records are indexed past their
    // count.
    ASSERT_EQ(exportTable.count, c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
        // Tags any failure below with the record's index within the case.
        SCOPED_TRACE(i);
        const Expected& e = c.records[i];
        const ExportRecord& r = exportTable.records[i];
        EXPECT_EQ(std::string(r.name), e.name);
        if (e.localPath == nullptr) {
            EXPECT_EQ(r.localPath, nullptr);
        } else {
            // ASSERT before a std::string is built from the pointer, since null would be undefined
            // behaviour.
            ASSERT_NE(r.localPath, nullptr);
            EXPECT_EQ(std::string(r.localPath), e.localPath);
        }
        EXPECT_EQ(r.anonUid, e.anonUid);
        EXPECT_EQ(r.readOnly, e.readOnly);
        EXPECT_EQ(hostsOf(r.accessHosts), e.access);
        EXPECT_EQ(hostsOf(r.rootHosts), e.root);
        EXPECT_EQ(hostsOf(r.roHosts), e.ro);
        EXPECT_EQ(hostsOf(r.rwHosts), e.rw);
        EXPECT_EQ(r.ownerUid, e.ownerUid);
        EXPECT_EQ(r.ownerGid, e.ownerGid);
        EXPECT_EQ(r.fileMask, e.fileMask);
        EXPECT_EQ(r.dirMask, e.dirMask);
        EXPECT_EQ(r.caseMode, e.caseMode);
        // Each accepted record must also have entered the namespace: it has a nonzero root word
        // and a root node.
        EXPECT_NE(r.rootWord, 0u);
        EXPECT_NE(r.rootNode, nullptr);
    }
}

// Test names use the index, because the titles contain blanks and punctuation that gtest does not
// allow in parameter names.
INSTANTIATE_TEST_SUITE_P(Table, AcceptedExports, ::testing::ValuesIn(acceptedCases()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// A text the loader must refuse, with the exact message it must give.
struct RefusedCase {
    const char* title;
    std::string text;
    std::string message;
};

std::string manyExportLines(int count) {
    std::string text = "# header\n";
    for (int i = 0; i < count; ++i) text += "C:\\e" + std::to_string(i) + "\n";
    return text;
}

// As these cases show, an unknown-option message quotes up to eight characters from where the
// option starts, even across line ends, and the line number counts every physical line.
const std::vector<RefusedCase>& refusedCases() {
    static const std::vector<RefusedCase> cases = {
        {"blanks after a bare name", "C:\\data  \n", "Line 1:Missing minus sign"},
        {"no minus before the options", "C:\\data ro\n", "Line 1:Missing minus sign"},
        {"line numbers count comment lines", "# one\n# two\nC:\\d -xc\nC:\\e\n",
         "Line 3:Unknown option \"xc\nC:\\e\n\" found"},
        {"line numbers count blank and indented lines", "\n  x\r\nC:\\a\nC:\\d -ro,\n",
         "Line 4:Unknown option \"\n\r\n\" found"},
        {"a blank after a comma belongs to the next option", "C:\\d -ro, rw,uid=1\n",
         "Line 1:Unknown option \" rw,uid=\" found"},
        {"keys are case-sensitive", "C:\\d -RO\n", "Line 1:Unknown option \"RO\n\r\n\" found"},
        {"empty option list", "C:\\d -\n", "Line 1:Unknown option \"\n\r\n\" found"},
        {"ro followed by a letter", "C:\\d -rox\n", "Line 1:Missing delimiter after option \"ro\""},
        {"rw followed by a colon", "C:\\d -rw:a\n", "Line 1:Missing delimiter after option \"rw\""},
        {"lc with a value", "C:\\d -lc=1\n", "Line 1:Missing delimiter after option \"lc\""},
        {"uc followed by a blank", "C:\\d -uc \n", "Line 1:Missing delimiter after option \"uc\""},
        {"first error wins", "C:\\d -zz\nC:\\e -rox\n",
         "Line 1:Unknown option \"zz\nC:\\e \" found"},
        {"a 33rd export line", manyExportLines(33),
         "Line 34:More than 32 exports; the file is refused"},
    };
    return cases;
}

class RefusedExports : public MountTest, public ::testing::WithParamInterface<RefusedCase> {};

// A syntax refusal reports exit status 0, unlike a missing file, which reports 1.
TEST_P(RefusedExports, GiveThisMessageAndExitStatusZero) {
    const RefusedCase& c = GetParam();
    const ExportsLoadResult result = load(c.text);
    EXPECT_EQ(result.outcome, ExportsOutcome::kRefused) << c.title;
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(std::string(result.message), c.message) << c.title;
    // A refused file keeps no records at all, including those from lines before the error.
    EXPECT_EQ(exportTable.count, 0u);
    // Syntax errors stop the load before any root enters the namespace.
    for (uint32_t block = 1; block <= 30; ++block) EXPECT_FALSE(blockInUse(block)) << block;
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedExports, ::testing::ValuesIn(refusedCases()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Exactly at the limit: 32 exports load, and the last one is index 31.
TEST_F(MountTest, ThirtyTwoExportLinesAreAccepted) {
    loadOk(manyExportLines(32));
    EXPECT_EQ(exportTable.count, 32u);
    EXPECT_EQ(std::string(exportTable.records[31].name), "C:\\e31");
}

// The file was never written in this test's directory, so the read fails; the message ends in a
// newline.
TEST_F(MountTest, MissingFileIsExitStatusOneWithThePath) {
    const ExportsLoadResult result = readExports(exportsPath().c_str());
    EXPECT_EQ(result.outcome, ExportsOutcome::kMissing);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(std::string(result.message), "Missing file:" + exportsPath() + "\n");
}

TEST_F(MountTest, UnreadableTextLeavesAnEmptyTableAndTheServerRunsOn) {
    // A kernel attribute file reports 4096 bytes but reads only a few: a short read.
    const fs::path shortFile = "/sys/devices/system/cpu/online";
    std::error_code error;
    // Skips unless the file reports exactly 4096 bytes, which is the size that gives the short
    // read this test needs.
    if (fs::file_size(shortFile, error) != 4096 || error) GTEST_SKIP() << "no short-read file";
    // Loads a table first, so the zero count at the end shows that the failed read emptied an
    // existing table.
    loadOk("C:\\a\n");
    char path[1024];
    // readExports takes a Windows-form path, so the host path is converted first, as exportsPath
    // does.
    platform::hostPathToWindows(shortFile.string().c_str(), path, sizeof path);
    const ExportsLoadResult result = readExports(path);
    EXPECT_EQ(result.outcome, ExportsOutcome::kUnreadable);
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_EQ(std::string(result.message), "");
    EXPECT_EQ(exportTable.count, 0u);
}

// A null path counts as loaded with nothing in it; TearDown relies on this to empty the table.
TEST_F(MountTest, NullPathLoadsNothing) {
    const ExportsLoadResult result = readExports(nullptr);
    EXPECT_EQ(result.outcome, ExportsOutcome::kLoaded);
    EXPECT_EQ(exportTable.count, 0u);
}

// Records 0 and 1 name the same local directory and share one root, the subdirectory gets its own,
// and "/srv//x" collapses to "/srv/x".
TEST_F(MountTest, SameLocalDirectorySharesOneRoot) {
    loadOk("C:\\data\n/pub -path=C:\\data,ro\nC:\\data\\sub\n/srv/x\n/other -path=/srv//x\n");
    const ExportRecord* r = exportTable.records;
    EXPECT_EQ(r[0].rootWord, r[1].rootWord);
    EXPECT_EQ(r[0].rootNode, r[1].rootNode);
    EXPECT_NE(r[0].rootWord, r[2].rootWord);
    EXPECT_EQ(r[3].rootWord, r[4].rootWord);
    for (uint32_t i = 0; i < exportTable.count; ++i) {
        // Each root word must map back through findExportRoot to the node stored in its record.
        EXPECT_EQ(findExportRoot(r[i].rootWord), r[i].rootNode) << i;
    }
}

// A POSIX-style name enters the namespace with backslash separators, while the record's name keeps
// its slashes.
TEST_F(MountTest, PosixLocalDirectoryEntersInWindowsFormAndTheNameStaysAsWritten) {
    loadOk("/tmp/x/data -ro\n/pub -path=/srv/public files\n");
    EXPECT_EQ(std::string(exportTable.records[0].name), "/tmp/x/data");
    EXPECT_EQ(std::string(pathOfWord(exportTable.records[0].rootWord)), "\\tmp\\x\\data");
    EXPECT_EQ(std::string(pathOfWord(exportTable.records[1].rootWord)), "\\srv\\public files");
}

TEST_F(MountTest, ExportThatCannotEnterTheNamespaceRefusesTheFile) {
    struct Case {
        std::string text;
        std::string name;
    };
    // In every case below, one bad export refuses the whole file, even when an earlier line was
    // fine.
    const std::vector<Case> cases = {
        {"data\n", "data"},                 // relative
        {"C:\\ok\n/pub -path=\n", "/pub"},  // empty local directory
        {"/a\nA:\\x\n", "A:\\x"},           // drive A's block holds the tree of /a
        {"/l -path=/" + std::string(300, 'l') + "\n", "/l"},  // too long
    };
    for (const Case& c : cases) {
        // SetUp ran only once, so the namespace is cleared before each case so that roots from the
        // previous case cannot clash.
        resetNamespace();
        const ExportsLoadResult result = load(c.text);
        EXPECT_EQ(result.outcome, ExportsOutcome::kRefused) << c.text;
        EXPECT_EQ(result.exitStatus, 0);
        const std::string message = result.message;
        // rfind with position 0 is a prefix test: the message must start with "Export <name>: ".
        EXPECT_EQ(message.rfind("Export " + c.name + ": ", 0), 0u) << message;
        // "Export " plus ": " adds 9 characters, so size > name + 10 requires at least two
        // characters of reason after the prefix.
        EXPECT_GT(message.size(), c.name.size() + 10) << "the message gives a reason";
        EXPECT_EQ(exportTable.count, 0u);
    }
}

}  // namespace
}  // namespace mount_test
