// Wire forms of the NFS and MOUNT records: golden bytes, round trips, truncated and oversize
// input, short output buffers, and lists long enough to expose recursion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rpc/mount_records.h"
#include "rpc/nfs_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

// XDR words go most significant byte first: 0x01020304 becomes 01 02 03 04.
void appendWord(Bytes* out, uint32_t word) {
    out->push_back(static_cast<uint8_t>(word >> 24));
    out->push_back(static_cast<uint8_t>(word >> 16));
    out->push_back(static_cast<uint8_t>(word >> 8));
    out->push_back(static_cast<uint8_t>(word));
}

// Builds expected wire bytes from a list of whole words.
Bytes words(std::initializer_list<uint32_t> list) {
    Bytes out;
    for (uint32_t word : list) appendWord(&out, word);
    return out;
}

// A counted string or byte string: length word, bytes, zero padding.
void appendCounted(Bytes* out, const std::string& text) {
    appendWord(out, static_cast<uint32_t>(text.size()));
    // Example: "bc" gives 00 00 00 02, 'b', 'c', then two zero bytes to reach a multiple of four.
    out->insert(out->end(), text.begin(), text.end());
    while (out->size() % 4 != 0) out->push_back(0);
}

void appendBytes(Bytes* out, const Bytes& more) {
    out->insert(out->end(), more.begin(), more.end());
}

// Lets string literals fill the records' char* fields; records built this way are only ever
// encoded, never decoded into.
char* text(const char* literal) {
    return const_cast<char*>(literal);
}

// Encodes into a buffer of `capacity` bytes; the result is cut to what was written, or empty
// with `*ok` false on failure.
Bytes encode(xdrproc_t codec, const void* record, bool* ok, uint32_t capacity = 65536) {
    // The vector holds exactly capacity bytes, so a write past it lands outside the allocation
    // where the sanitizer build sees it.
    Bytes buffer(capacity);
    XDR xdrs;
    xdrEncodeStream(&xdrs, buffer.data(), capacity);
    *ok = codec(&xdrs, const_cast<void*>(record));
    // pos counts the bytes written; on failure the partial output is dropped, so a failed encoding
    // compares equal to an empty one.
    buffer.resize(*ok ? xdrs.pos : 0);
    return buffer;
}

// Decodes exactly `input` into a zeroed area; true only when the codec succeeds and consumes
// every byte. Decoded byte data points into `input`. A vector holds exactly its size on the heap,
// so the sanitizer build catches any read past the end.
bool decodeAll(xdrproc_t codec, const Bytes& input, void* area, XdrArena* arena) {
    XDR xdrs;
    // With a null arena, only records that need nothing allocated can decode; see
    // BadListFlagOrNoArenaFails.
    xdrDecodeStream(&xdrs, input.data(), static_cast<uint32_t>(input.size()), arena);
    // Requiring pos to reach the end makes trailing bytes fail as well as missing ones.
    return codec(&xdrs, area) && xdrs.pos == input.size();
}

// Zeroed, 8-byte-aligned storage for a record known only by its size, as the Case table gives no
// type.
struct Area {
    // Rounds up and adds a word: size 40 gives 6 words, 48 bytes.
    explicit Area(size_t size) : words(size / 8 + 1, 0) {}
    void* get() { return words.data(); }
    std::vector<uint64_t> words;
};

// Distinct words, so a swapped or misplaced word of the handle shows in the bytes.
const FileHandle kHandle = {{0x04030201, 0x11, 0x22, 0x02000064, 0x00640065, 0x41ED01A4, 0, 1}};

// The expected wire form of kHandle: its kFileHandleSize memory bytes copied as they are, with no
// per-word byte swap.
Bytes handleWire() {
    return Bytes(handleBytes(&kHandle), handleBytes(&kHandle) + kFileHandleSize);
}

// After the type, the numbered fields run 2 to 16 in wire order, so the expected words in
// FieldsGoInWireOrder simply count up; NFREG goes out as 1.
const fattr kAttributes = {NFREG, 0100644, 2, 3,  4,        5,        6,
                           7,     8,       9, 10, {11, 12}, {13, 14}, {15, 16}};
// Several fields are all-ones; DecodedFieldsMatch checks that uid comes back as 0xFFFFFFFF.
const sattr kSattr = {0755, 0xFFFFFFFF, 44, 0xFFFFFFFF, {45, 46}, {0xFFFFFFFF, 0xFFFFFFFF}};

TEST(RecordsGolden, UnionWithErrorStatusIsOneWord) {
    attrstat result = {};
    result.status = NFSERR_STALE;
    result.attributes = kAttributes;  // must not be sent
    bool ok = false;
    // NFSERR_STALE goes out as 70; with an error status only the status word is written.
    EXPECT_EQ(encode(xdrProcOf<attrstat, xdr_attrstat>, &result, &ok), words({70}));
    EXPECT_TRUE(ok);

    // A nonzero fhstatus status likewise drops the handle, leaving one word.
    fhstatus refused = {13, kHandle};
    EXPECT_EQ(encode(xdrProcOf<fhstatus, xdr_fhstatus>, &refused, &ok), words({13}));

    // And one word is a whole record when decoding.
    attrstat decoded = {};
    // A null arena is enough here, since a one-word error record allocates nothing.
    EXPECT_TRUE(decodeAll(xdrProcOf<attrstat, xdr_attrstat>, words({70}), &decoded, nullptr));
    EXPECT_EQ(decoded.status, NFSERR_STALE);
}

TEST(RecordsGolden, FieldsGoInWireOrder) {
    bool ok = false;
    // Success status first, then the handle bytes, then the seventeen attribute words.
    diropres result = {NFS_OK, kHandle, kAttributes};
    Bytes expected = words({0});
    appendBytes(&expected, handleWire());
    appendBytes(&expected, words({1, 0100644, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(encode(xdrProcOf<diropres, xdr_diropres>, &result, &ok), expected);
    // The handle is its memory bytes: word 0 (0x04030201) goes out as 01 02 03 04.
    EXPECT_EQ(expected[4], 0x01);
    EXPECT_EQ(expected[7], 0x04);

    fhstatus mounted = {0, kHandle};
    expected = words({0});
    appendBytes(&expected, handleWire());
    EXPECT_EQ(encode(xdrProcOf<fhstatus, xdr_fhstatus>, &mounted, &ok), expected);

    uint8_t payload[5] = {'h', 'e', 'l', 'l', 'o'};
    // Encodes as handle, three offset words, then the data as a counted byte string; 5 bytes pad
    // to 8.
    writeargs write = {kHandle, 100, 200, 300, 5, payload};
    expected = handleWire();
    appendBytes(&expected, words({100, 200, 300}));
    appendCounted(&expected, "hello");
    EXPECT_EQ(encode(xdrProcOf<writeargs, xdr_writeargs>, &write, &ok), expected);

    // On success statfsres is the status followed by its five words in declaration order.
    statfsres statfs = {NFS_OK, 8192, 512, 1000, 600, 500};
    EXPECT_EQ(encode(xdrProcOf<statfsres, xdr_statfsres>, &statfs, &ok),
              words({0, 8192, 512, 1000, 600, 500}));
}

TEST(RecordsGolden, ReaddirResultAndCookie) {
    bool ok = false;
    // Status, a zero flag for the empty list, then eof 1.
    readdirres empty = {NFS_OK, nullptr, true};
    EXPECT_EQ(encode(xdrProcOf<readdirres, xdr_readdirres>, &empty, &ok), words({0, 0, 1}));

    entry second = {11, text("bc"), 0x80000002, nullptr};
    entry first = {10, text("a"), 1, &second};
    readdirres piece = {NFS_OK, &first, false};
    // Traced: status 0, flag 1, fileid 10, "a", cookie 1, flag 1, fileid 11, "bc", cookie
    // 0x80000002, flag 0 ending the list, eof 0.
    Bytes expected = words({0, 1, 10});
    appendCounted(&expected, "a");
    appendBytes(&expected, words({1, 1, 11}));
    appendCounted(&expected, "bc");
    appendBytes(&expected, words({0x80000002, 0, 0}));
    EXPECT_EQ(encode(xdrProcOf<readdirres, xdr_readdirres>, &piece, &ok), expected);

    // The cookie travels as an unsigned number, most significant byte first.
    readdirargs args = {kHandle, 1, 4096};
    Bytes wire = encode(xdrProcOf<readdirargs, xdr_readdirargs>, &args, &ok);
    // 40 bytes: the handle takes the first 32, then the cookie and the count one word each.
    ASSERT_EQ(wire.size(), 40u);
    EXPECT_EQ(Bytes(wire.begin() + 32, wire.begin() + 36), Bytes({0, 0, 0, 1}));
    readdirargs back = {};
    // A null arena is enough because readdirargs holds its handle inline and has no pointers to
    // fill.
    ASSERT_TRUE(decodeAll(xdrProcOf<readdirargs, xdr_readdirargs>, wire, &back, nullptr));
    EXPECT_EQ(back.cookie, 1u);
    EXPECT_EQ(back.count, 4096u);
    EXPECT_EQ(std::memcmp(&back.dir, &kHandle, kFileHandleSize), 0);
}

TEST(RecordsGolden, MountLists) {
    bool ok = false;
    groupnode second = {text("h2"), nullptr};
    groupnode first = {text("h1"), &second};
    exportnode bare = {text("/y"), nullptr, nullptr};
    exportnode shared = {text("/x"), &first, &bare};
    exports list = &shared;
    // Every list step is a presence word, 1 for another item and 0 for the end. Traced: 1, "/x",
    // groups 1 "h1" 1 "h2" 0, then 1 for the next export "/y", its empty groups 0, and 0 ending
    // the export list.
    Bytes expected = words({1});
    appendCounted(&expected, "/x");
    appendWord(&expected, 1);
    appendCounted(&expected, "h1");
    appendWord(&expected, 1);
    appendCounted(&expected, "h2");
    appendBytes(&expected, words({0, 1}));
    appendCounted(&expected, "/y");
    appendBytes(&expected, words({0, 0}));
    EXPECT_EQ(encode(xdrProcOf<exports, xdr_exports>, &list, &ok), expected);

    mountbody mount = {text("client"), text("/x"), nullptr};
    mountlist mounts = &mount;
    // One mount: flag 1, hostname, directory, then 0 ending the list.
    expected = words({1});
    appendCounted(&expected, "client");
    appendCounted(&expected, "/x");
    appendWord(&expected, 0);
    EXPECT_EQ(encode(xdrProcOf<mountlist, xdr_mountlist>, &mounts, &ok), expected);
    mounts = nullptr;
    // An empty mountlist is the single end flag.
    EXPECT_EQ(encode(xdrProcOf<mountlist, xdr_mountlist>, &mounts, &ok), words({0}));
}

// Sample records with distinct field values, so a field that is dropped or misplaced shows.
struct Case {
    const char* name;
    xdrproc_t codec;
    const void* record;
    // sizeof the record, so an Area can hold a decoded copy.
    size_t size;
};

// Pairs a record type with its codec through xdrProcOf, so the table can hold every record as an
// xdrproc_t and an untyped pointer.
template <typename Record, bool (*Codec)(XDR*, Record*)>
Case makeCase(const char* name, const Record* record) {
    return {name, xdrProcOf<Record, Codec>, record, sizeof(Record)};
}

// Seven payload bytes make the data pad by one byte; the records below are globals so the table's
// pointers stay valid in every test.
uint8_t gPayload[] = {1, 2, 3, 4, 5, 6, 7};
FileHandle gHandle = kHandle;
sattrargs gSattrargs = {kHandle, kSattr};
diropargs gDiropargs = {kHandle, text("file.txt")};
readargs gReadargs = {kHandle, 8192, 4096, 77};
writeargs gWriteargs = {kHandle, 1, 2, 3, sizeof gPayload, gPayload};
// Zero-length data with a null pointer must still encode and decode as an empty byte string.
writeargs gEmptyWrite = {kHandle, 0, 0, 0, 0, nullptr};
createargs gCreateargs = {{kHandle, text("new")}, kSattr};
renameargs gRenameargs = {{kHandle, text("old")}, {kHandle, text("newer name")}};
linkargs gLinkargs = {kHandle, {kHandle, text("link")}};
symlinkargs gSymlinkargs = {{kHandle, text("sym")}, text("../target/path"), kSattr};
// The cookie's four bytes differ, so any change in their order shows.
readdirargs gReaddirargs = {kHandle, 0x01020304, 1024};
char* gDirpath = text("/export/home");
nfsstat gStat = NFSERR_NOTEMPTY;
attrstat gAttrstat = {NFS_OK, kAttributes};
// Error status with nothing else set; only the status goes on the wire.
attrstat gAttrstatError = {NFSERR_ACCES, {}};
diropres gDiropres = {NFS_OK, kHandle, kAttributes};
readlinkres gReadlinkres = {NFS_OK, text("a/b/c")};
readres gReadres = {NFS_OK, kAttributes, sizeof gPayload, gPayload};
entry gEntry3 = {30, text("third"), 3, nullptr};
entry gEntry2 = {20, text("second"), 2, &gEntry3};
// Three linked entries, so the round trip walks a list longer than one.
entry gEntry1 = {10, text("."), 1, &gEntry2};
readdirres gReaddirres = {NFS_OK, &gEntry1, false};
readdirres gReaddirError = {NFSERR_STALE, nullptr, false};
statfsres gStatfsres = {NFS_OK, 8192, 1024, 99, 98, 97};
fhstatus gFhstatus = {0, kHandle};
// Refused mount status with a zeroed handle that is not sent.
fhstatus gFhstatusDenied = {2, {}};
mountbody gMount2 = {text("b.example"), text("/b"), nullptr};
mountbody gMount1 = {text("a.example"), text("/a"), &gMount2};
mountlist gMountlist = &gMount1;
groupnode gGroup2 = {text("127.0.0.2"), nullptr};
groupnode gGroup1 = {text("127.0.0.1"), &gGroup2};
exportnode gExport2 = {text("/two"), nullptr, nullptr};
exportnode gExport1 = {text("/one"), &gGroup1, &gExport2};
exports gExports = &gExport1;

// Built once on first use from the globals above.
const std::vector<Case>& allCases() {
    static const std::vector<Case> cases = {
        makeCase<FileHandle, xdr_fhandle>("fhandle", &gHandle),
        makeCase<sattrargs, xdr_sattrargs>("sattrargs", &gSattrargs),
        makeCase<diropargs, xdr_diropargs>("diropargs", &gDiropargs),
        makeCase<readargs, xdr_readargs>("readargs", &gReadargs),
        makeCase<writeargs, xdr_writeargs>("writeargs", &gWriteargs),
        makeCase<writeargs, xdr_writeargs>("writeargs empty", &gEmptyWrite),
        makeCase<createargs, xdr_createargs>("createargs", &gCreateargs),
        makeCase<renameargs, xdr_renameargs>("renameargs", &gRenameargs),
        makeCase<linkargs, xdr_linkargs>("linkargs", &gLinkargs),
        makeCase<symlinkargs, xdr_symlinkargs>("symlinkargs", &gSymlinkargs),
        makeCase<readdirargs, xdr_readdirargs>("readdirargs", &gReaddirargs),
        makeCase<dirpath, xdr_dirpath>("dirpath", &gDirpath),
        makeCase<nfsstat, xdr_nfsstat>("stat", &gStat),
        makeCase<attrstat, xdr_attrstat>("attrstat", &gAttrstat),
        makeCase<attrstat, xdr_attrstat>("attrstat error", &gAttrstatError),
        makeCase<diropres, xdr_diropres>("diropres", &gDiropres),
        makeCase<readlinkres, xdr_readlinkres>("readlinkres", &gReadlinkres),
        makeCase<readres, xdr_readres>("readres", &gReadres),
        makeCase<readdirres, xdr_readdirres>("readdirres", &gReaddirres),
        makeCase<readdirres, xdr_readdirres>("readdirres error", &gReaddirError),
        makeCase<entry, xdr_entry>("entry", &gEntry1),
        makeCase<statfsres, xdr_statfsres>("statfsres", &gStatfsres),
        makeCase<fhstatus, xdr_fhstatus>("fhstatus", &gFhstatus),
        makeCase<fhstatus, xdr_fhstatus>("fhstatus denied", &gFhstatusDenied),
        makeCase<mountlist, xdr_mountlist>("mountlist", &gMountlist),
        makeCase<mountbody, xdr_mountbody>("mountbody", &gMount1),
        makeCase<exports, xdr_exports>("exports", &gExports),
        makeCase<exportnode, xdr_exportnode>("exportnode", &gExport1),
        makeCase<groupnode, xdr_groupnode>("groupnode", &gGroup1),
    };
    return cases;
}

// Encode, decode, encode again: the second encoding must equal the first, and freeing the
// decoded record succeeds and clears its pointers.
TEST(RecordsRoundTrip, EveryRecord) {
    // For each record the re-encoding must match byte for byte, which shows a field decoded into
    // the wrong place.
    for (const Case& c : allCases()) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        Bytes wire = encode(c.codec, c.record, &ok);
        ASSERT_TRUE(ok);
        // XDR pads every item to four bytes, so every whole encoding is a multiple of four.
        ASSERT_EQ(wire.size() % 4, 0u);

        // A fresh arena per record; decoded strings and list nodes are allocated in it.
        XdrArena arena;
        Area decoded(c.size);
        ASSERT_TRUE(decodeAll(c.codec, wire, decoded.get(), &arena));
        EXPECT_EQ(encode(c.codec, decoded.get(), &ok), wire);
        EXPECT_TRUE(ok);

        XDR freeing;
        // In free mode the codec walks the decoded record and clears its pointers; it must return
        // true.
        xdrFreeStream(&freeing);
        EXPECT_TRUE(c.codec(&freeing, decoded.get()));
    }
}

TEST(RecordsRoundTrip, DecodedFieldsMatch) {
    bool ok = false;
    XdrArena arena;
    symlinkargs symlink = {};
    // Encodes the global sample, decodes it and checks single fields against kHandle and kSattr.
    ASSERT_TRUE(decodeAll(xdrProcOf<symlinkargs, xdr_symlinkargs>,
                          encode(xdrProcOf<symlinkargs, xdr_symlinkargs>, &gSymlinkargs, &ok),
                          &symlink, &arena));
    EXPECT_EQ(std::memcmp(&symlink.from.dir, &kHandle, kFileHandleSize), 0);
    EXPECT_STREQ(symlink.from.name, "sym");
    EXPECT_STREQ(symlink.to, "../target/path");
    EXPECT_EQ(symlink.attributes.uid, 0xFFFFFFFFu);
    EXPECT_EQ(symlink.attributes.gid, 44u);
    // atime is {45, 46}, so useconds 46 shows the pair kept its order.
    EXPECT_EQ(symlink.attributes.atime.useconds, 46u);

    writeargs write = {};
    // Kept in a named vector because the decoded write.data points into these bytes.
    Bytes writeWire = encode(xdrProcOf<writeargs, xdr_writeargs>, &gWriteargs, &ok);
    ASSERT_TRUE(decodeAll(xdrProcOf<writeargs, xdr_writeargs>, writeWire, &write, &arena));
    EXPECT_EQ(write.beginoffset, 1u);
    EXPECT_EQ(write.offset, 2u);
    EXPECT_EQ(write.totalcount, 3u);
    ASSERT_EQ(write.dataLength, sizeof gPayload);
    EXPECT_EQ(std::memcmp(write.data, gPayload, sizeof gPayload), 0);

    exports list = nullptr;
    ASSERT_TRUE(decodeAll(xdrProcOf<exports, xdr_exports>,
                          encode(xdrProcOf<exports, xdr_exports>, &gExports, &ok), &list, &arena));
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->ex_dir, "/one");
    ASSERT_NE(list->ex_groups, nullptr);
    ASSERT_NE(list->ex_groups->gr_next, nullptr);
    EXPECT_STREQ(list->ex_groups->gr_next->gr_name, "127.0.0.2");
    // The second group ends the group list.
    EXPECT_EQ(list->ex_groups->gr_next->gr_next, nullptr);
    ASSERT_NE(list->ex_next, nullptr);
    EXPECT_EQ(list->ex_next->ex_groups, nullptr);
    EXPECT_EQ(list->ex_next->ex_next, nullptr);

    XDR freeing;
    xdrFreeStream(&freeing);
    // head keeps the first node so the test can check that freeing cleared its fields as well as
    // the list pointer.
    exportnode* head = list;
    EXPECT_TRUE(xdr_exports(&freeing, &list));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(head->ex_dir, nullptr);
    EXPECT_EQ(head->ex_groups, nullptr);
    EXPECT_EQ(head->ex_next, nullptr);
}

// Every strict prefix of a valid encoding fails to decode, and reads nothing past its end.
TEST(RecordsHostile, TruncatedInputFails) {
    for (const Case& c : allCases()) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        Bytes wire = encode(c.codec, c.record, &ok);
        ASSERT_TRUE(ok);
        // Every prefix from zero bytes up to one short of the whole encoding is tried.
        for (size_t length = 0; length < wire.size(); ++length) {
            XdrArena arena;
            Area decoded(c.size);
            // Each prefix is its own exactly sized heap vector, so a read past its end is caught
            // by the sanitizer build.
            EXPECT_FALSE(decodeAll(c.codec, Bytes(wire.begin(), wire.begin() + length),
                                   decoded.get(), &arena))
                << "prefix of " << length << " bytes";
            // Freeing must also succeed on a record left half-filled by a failed decode.
            XDR freeing;
            xdrFreeStream(&freeing);
            EXPECT_TRUE(c.codec(&freeing, decoded.get()));
        }
    }
}

// Every buffer smaller than the encoding fails, and nothing is written past its end.
TEST(RecordsHostile, ShortOutputBufferFails) {
    for (const Case& c : allCases()) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        size_t needed = encode(c.codec, c.record, &ok).size();
        ASSERT_TRUE(ok);
        // Capacities 0 to needed-1 must fail and exactly needed must succeed, so the encoder
        // neither writes past the buffer nor asks for more room than it uses.
        for (uint32_t capacity = 0; capacity < needed; ++capacity) {
            encode(c.codec, c.record, &ok, capacity);
            EXPECT_FALSE(ok) << "capacity " << capacity;
        }
        encode(c.codec, c.record, &ok, static_cast<uint32_t>(needed));
        EXPECT_TRUE(ok);
    }
}

// A counted item with a given length word: `before`, the length, `present` body bytes (padded),
// then `after`.
struct LengthCase {
    const char* name;
    xdrproc_t codec;
    size_t size;
    Bytes before;
    uint32_t length;
    uint32_t present;
    Bytes after;
    // The outcome decodeAll must give for this case.
    bool decodes;
};

TEST(RecordsHostile, LengthBoundsOnDecode) {
    const xdrproc_t dirop = xdrProcOf<diropargs, xdr_diropargs>;
    const xdrproc_t symlink = xdrProcOf<symlinkargs, xdr_symlinkargs>;
    const xdrproc_t write = xdrProcOf<writeargs, xdr_writeargs>;
    const xdrproc_t mountPath = xdrProcOf<dirpath, xdr_dirpath>;
    // The length word under test follows these bytes: for symlinkargs the from handle and name,
    // for writeargs the handle and three offset words.
    Bytes symlinkFrom = handleWire();
    appendCounted(&symlinkFrom, "s");
    Bytes writeHead = handleWire();
    appendBytes(&writeHead, words({0, 0, 0}));
    // 32 zero bytes, eight words, stand for the sattr that follows the symlink path.
    const Bytes sattrWire(32, 0);
    // Names are tried at 255 and 256, paths at 1024 and 1025, data at 8192 and 8193. For the huge
    // lengths only up to 8192 body bytes follow, so those rows show only that such a length word
    // fails; the last row is within bound but longer than the input.
    const std::vector<LengthCase> cases = {
        {"name 255", dirop, sizeof(diropargs), handleWire(), 255, 255, {}, true},
        {"name 256", dirop, sizeof(diropargs), handleWire(), 256, 256, {}, false},
        {"name 2^32-1", dirop, sizeof(diropargs), handleWire(), 0xFFFFFFFF, 256, {}, false},
        {"name 2^32-3", dirop, sizeof(diropargs), handleWire(), 0xFFFFFFFD, 256, {}, false},
        {"symlink path 1024", symlink, sizeof(symlinkargs), symlinkFrom, 1024, 1024, sattrWire,
         true},
        {"symlink path 1025", symlink, sizeof(symlinkargs), symlinkFrom, 1025, 1025, sattrWire,
         false},
        {"dirpath 1024", mountPath, sizeof(dirpath), {}, 1024, 1024, {}, true},
        {"dirpath 1025", mountPath, sizeof(dirpath), {}, 1025, 1025, {}, false},
        {"dirpath 2^31", mountPath, sizeof(dirpath), {}, 0x80000000, 1028, {}, false},
        {"data 8192", write, sizeof(writeargs), writeHead, 8192, 8192, {}, true},
        {"data 8193", write, sizeof(writeargs), writeHead, 8193, 8193, {}, false},
        {"data 2^32-4", write, sizeof(writeargs), writeHead, 0xFFFFFFFC, 8192, {}, false},
        {"data 2^32-1", write, sizeof(writeargs), writeHead, 0xFFFFFFFF, 8192, {}, false},
        {"data longer than the input", write, sizeof(writeargs), writeHead, 100, 96, {}, false},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wire = c.before;
        appendWord(&wire, c.length);
        // The body is 'x' bytes rounded up to four: present 255 gives 256 bytes and 1025 gives
        // 1028.
        wire.insert(wire.end(), (c.present + 3) / 4 * 4, 'x');
        appendBytes(&wire, c.after);
        XdrArena arena;
        Area decoded(c.size);
        EXPECT_EQ(decodeAll(c.codec, wire, decoded.get(), &arena), c.decodes);
    }
}

// A NUL inside a name or path would cut it short in memory ("new\0/../x" would name "new"),
// so such a string does not decode at all.
TEST(RecordsHostile, StringsWithNulInsideFailToDecode) {
    const xdrproc_t dirop = xdrProcOf<diropargs, xdr_diropargs>;
    const xdrproc_t mountPath = xdrProcOf<dirpath, xdr_dirpath>;
    // NUL first, inside and last; each string is refused both as a name and as a mount path.
    for (const std::string& name :
         {std::string("\0", 1), std::string("new\0/../x", 10), std::string("abc\0", 4)}) {
        SCOPED_TRACE(name.size());
        Bytes wire = handleWire();
        appendCounted(&wire, name);
        XdrArena arena;
        diropargs args = {};
        EXPECT_FALSE(decodeAll(dirop, wire, &args, &arena));
        Bytes path;
        appendCounted(&path, name);
        dirpath decoded = nullptr;
        EXPECT_FALSE(decodeAll(mountPath, path, &decoded, &arena));
    }
    // The same length without the NUL decodes.
    Bytes wire = handleWire();
    // "abcd" has the same length word and no padding, like "abc\0", so only the NUL differs.
    appendCounted(&wire, "abcd");
    XdrArena arena;
    diropargs args = {};
    ASSERT_TRUE(decodeAll(dirop, wire, &args, &arena));
    EXPECT_STREQ(args.name, "abcd");
}

TEST(RecordsHostile, OverBoundResultsFailToEncode) {
    // Static because 8193 bytes is large for the stack; it is zero-filled.
    static uint8_t big[kMaxData + 1] = {};
    std::string longName(kMaxNameLength + 1, 'n');
    std::string longPath(kMaxPathLength + 1, 'p');
    readres data = {NFS_OK, kAttributes, kMaxData + 1, big};
    readlinkres link = {NFS_OK, longPath.data()};
    // A null readlink path fails to encode rather than going out as an empty string.
    readlinkres noLink = {NFS_OK, nullptr};
    // The overlong name is in the second entry, so names past the first are checked too.
    entry tail = {2, longName.data(), 2, nullptr};
    entry head = {1, text("ok"), 1, &tail};
    readdirres listing = {NFS_OK, &head, true};
    mountbody mount = {longName.data(), text("/x"), nullptr};
    exportnode exported = {longPath.data(), nullptr, nullptr};
    const std::vector<Case> cases = {
        makeCase<readres, xdr_readres>("data 8193", &data),
        makeCase<readlinkres, xdr_readlinkres>("path 1025", &link),
        makeCase<readlinkres, xdr_readlinkres>("null path", &noLink),
        makeCase<readdirres, xdr_readdirres>("entry name 256", &listing),
        makeCase<mountbody, xdr_mountbody>("hostname 256", &mount),
        makeCase<exportnode, xdr_exportnode>("ex_dir 1025", &exported),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts true so that only the encoder can make it false.
        bool ok = true;
        encode(c.codec, c.record, &ok);
        EXPECT_FALSE(ok);
    }
    // The bounds themselves encode.
    data.dataLength = kMaxData;
    bool ok = false;
    // At kMaxData the encoding succeeds: 4 status bytes, 68 for the seventeen attribute words, 4
    // for the length, and 8192 data bytes needing no padding.
    EXPECT_EQ(encode(xdrProcOf<readres, xdr_readres>, &data, &ok).size(), 4 + 68 + 4 + kMaxData);
    EXPECT_TRUE(ok);
}

TEST(RecordsHostile, BadListFlagOrNoArenaFails) {
    XdrArena arena;
    readdirres result = {};
    // Status 0 then a list flag of 2, which is neither another item nor the end.
    Bytes wire = words({0, 2});
    EXPECT_FALSE(decodeAll(xdrProcOf<readdirres, xdr_readdirres>, wire, &result, &arena));

    // One entry (fileid 7, "x", cookie 7), the end flag and eof 1: valid, but its node must be
    // allocated, so it decodes with an arena and fails with a null one.
    wire = words({0, 1, 7});
    appendCounted(&wire, "x");
    appendBytes(&wire, words({7, 0, 1}));
    result = {};
    EXPECT_TRUE(decodeAll(xdrProcOf<readdirres, xdr_readdirres>, wire, &result, &arena));
    result = {};
    EXPECT_FALSE(decodeAll(xdrProcOf<readdirres, xdr_readdirres>, wire, &result, nullptr));
}

// Long enough that one stack frame per element would overflow the stack.
TEST(RecordsLongList, HundredThousandEntries) {
    constexpr size_t kCount = 100000;
    // Entries are linked through the vector, the last pointing to null.
    std::vector<entry> chain(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        chain[i] = {static_cast<uint32_t>(i + 100), text("name"), static_cast<uint32_t>(i + 1),
                    i + 1 < kCount ? &chain[i + 1] : nullptr};
    }
    readdirres result = {NFS_OK, &chain[0], true};
    const xdrproc_t codec = xdrProcOf<readdirres, xdr_readdirres>;
    bool ok = false;
    // Each entry takes 20 bytes, so 32 per entry leaves room.
    Bytes wire = encode(codec, &result, &ok, 32 * kCount);
    ASSERT_TRUE(ok);
    // 4 status bytes, 20 per entry (flag, fileid, length, "name", cookie), then end flag and eof:
    // 4 + 2,000,000 + 8.
    ASSERT_EQ(wire.size(), 4 + kCount * 20 + 8);

    // Sized explicitly so 100000 nodes fit; the default-constructed arena at the end of this test
    // does not.
    XdrArena arena(32768, 64 << 20);
    readdirres decoded = {};
    ASSERT_TRUE(decodeAll(codec, wire, &decoded, &arena));
    EXPECT_TRUE(decoded.eof);
    size_t count = 0;
    const entry* last = nullptr;
    for (const entry* e = decoded.entries; e != nullptr; e = e->nextentry) {
        ++count;
        last = e;
    }
    EXPECT_EQ(count, kCount);
    ASSERT_NE(last, nullptr);
    // fileid i + 100 and cookie i + 1 at i = 99999 give 100099 and 100000.
    EXPECT_EQ(last->fileid, kCount + 99);
    EXPECT_EQ(last->cookie, kCount);
    EXPECT_STREQ(last->name, "name");
    EXPECT_EQ(encode(codec, &decoded, &ok, 32 * kCount), wire);

    XDR freeing;
    xdrFreeStream(&freeing);
    entry* head = decoded.entries;
    // Freeing walks the whole chain: the list pointer and the first node's link both end up null.
    EXPECT_TRUE(codec(&freeing, &decoded));
    EXPECT_EQ(decoded.entries, nullptr);
    EXPECT_EQ(head->nextentry, nullptr);

    // With the default arena bound the same list fails cleanly instead of exhausting memory.
    XdrArena bounded;
    decoded = {};
    EXPECT_FALSE(decodeAll(codec, wire, &decoded, &bounded));
}

}  // namespace
