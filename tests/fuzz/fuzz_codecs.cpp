// libFuzzer target: every argument codec of NFS version 2 and MOUNT version 1, and the result
// codecs with lists in them. The first input byte picks the codec; the rest is decoded as the
// dispatcher decodes arguments (zeroed area, arena of the runtime's size).
//
// Checks on every record that decodes: encoding it succeeds and takes exactly the bytes the
// decode consumed (nothing is read that cannot be written back, so no text is silently cut),
// and decoding that encoding again gives the same encoding. Every decode, failed or not, is
// freed as the dispatcher frees it.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "rpc/mount_records.h"
#include "rpc/nfs_records.h"

namespace {

// Aborting lets libFuzzer keep the input as a crash, and unlike assert the check does not vanish
// when NDEBUG is defined.
void require(bool condition) {
    if (!condition) std::abort();
}

struct Codec {
    const char* name;
    xdrproc_t codec;
};

// The table's order is the selector: the first input byte modulo the 21 entries picks the codec.
// For example, byte 42 gives 42 % 21 = 0 (fhandle), and byte 22 gives sattrargs. Reordering
// changes what stored inputs exercise.
const Codec kCodecs[] = {
    {"fhandle", xdrProcOf<FileHandle, xdr_fhandle>},
    {"sattrargs", xdrProcOf<sattrargs, xdr_sattrargs>},
    {"diropargs", xdrProcOf<diropargs, xdr_diropargs>},
    {"readargs", xdrProcOf<readargs, xdr_readargs>},
    {"writeargs", xdrProcOf<writeargs, xdr_writeargs>},
    {"createargs", xdrProcOf<createargs, xdr_createargs>},
    {"renameargs", xdrProcOf<renameargs, xdr_renameargs>},
    {"linkargs", xdrProcOf<linkargs, xdr_linkargs>},
    {"symlinkargs", xdrProcOf<symlinkargs, xdr_symlinkargs>},
    {"readdirargs", xdrProcOf<readdirargs, xdr_readdirargs>},
    {"dirpath", xdrProcOf<dirpath, xdr_dirpath>},
    {"void", xdr_void},
    // Results: decoded by clients only, but their lists are the deepest structures.
    {"attrstat", xdrProcOf<attrstat, xdr_attrstat>},
    {"diropres", xdrProcOf<diropres, xdr_diropres>},
    {"readlinkres", xdrProcOf<readlinkres, xdr_readlinkres>},
    {"readres", xdrProcOf<readres, xdr_readres>},
    {"readdirres", xdrProcOf<readdirres, xdr_readdirres>},
    {"statfsres", xdrProcOf<statfsres, xdr_statfsres>},
    {"fhstatus", xdrProcOf<fhstatus, xdr_fhstatus>},
    {"mountlist", xdrProcOf<mountlist, xdr_mountlist>},
    {"exports", xdrProcOf<exports, xdr_exports>},
};
constexpr size_t kCodecCount = sizeof kCodecs / sizeof kCodecs[0];

// The dispatcher's argument area and the runtime's arena limits.
constexpr size_t kAreaSize = 512;
// Also the size of each encode buffer. Inputs are capped at 1 << 20 bytes, so a body that decoded
// from fewer bytes fits when written back.
constexpr uint32_t kEncodeCapacity = 1 << 20;

// One arena serves every input. It is reset once per input, after both areas are released.
XdrArena& arena() {
    static XdrArena instance(32768, 1 << 20);
    return instance;
}

// Decodes into a zeroed area; true on success, with the bytes consumed.
bool decode(const Codec& codec, const uint8_t* data, uint32_t size, void* area,
            uint32_t* consumed) {
    // The area is zeroed before every decode, so nothing from an earlier input or codec remains in
    // it.
    std::memset(area, 0, kAreaSize);
    XDR xdrs;
    xdrDecodeStream(&xdrs, data, size, &arena());
    // A decode counts only when the codec returns true and the stream has not been marked failed.
    const bool ok = codec.codec(&xdrs, area) && !xdrs.failed;
    *consumed = xdrs.pos;
    return ok;
}

uint32_t encode(const Codec& codec, void* area, uint8_t* out) {
    XDR xdrs;
    xdrEncodeStream(&xdrs, out, kEncodeCapacity);
    // Any failure to encode a record that decoded aborts the run.
    require(codec.codec(&xdrs, area) && !xdrs.failed);
    return xdrs.pos;
}

// Runs the codec over the area in free mode. The codec's result is ignored.
void release(const Codec& codec, void* area) {
    XDR xdrs;
    xdrFreeStream(&xdrs);
    codec.codec(&xdrs, area);
}

// Each seed begins with the selector looked up by name, so the seeds still reach the same codecs
// if kCodecs is reordered.
void writeSeeds() {
    using fuzz::Bytes;
    FileHandle handle{};
    handle.words[0] = 0x0801C000;
    handle.words[3] = 0xFFFF;
    handle.words[7] = 1;
    auto withHandle = [&](uint8_t selector) {
        Bytes out{selector};
        out.insert(out.end(), reinterpret_cast<uint8_t*>(handle.words),
                   reinterpret_cast<uint8_t*>(handle.words) + 32);
        return out;
    };
    auto selectorOf = [](const char* name) {
        for (size_t i = 0; i < kCodecCount; ++i)
            if (std::strcmp(kCodecs[i].name, name) == 0) return static_cast<uint8_t>(i);
        // A name missing from kCodecs stops seed writing at once.
        std::abort();
    };
    Bytes sattr;
    for (int i = 0; i < 8; ++i) fuzz::putWord(sattr, 0xFFFFFFFF);
    {
        Bytes seed = withHandle(selectorOf("diropargs"));
        fuzz::putString(seed, "file.txt");
        fuzz::writeSeed("diropargs", seed);
    }
    {
        Bytes seed = withHandle(selectorOf("createargs"));
        fuzz::putString(seed, "new");
        seed.insert(seed.end(), sattr.begin(), sattr.end());
        fuzz::writeSeed("createargs", seed);
    }
    {
        Bytes seed = withHandle(selectorOf("writeargs"));
        // These are beginoffset, offset and totalcount. The data's length word, 5, is written
        // separately before its bytes.
        for (uint32_t word : {0u, 0u, 5u}) fuzz::putWord(seed, word);
        fuzz::putWord(seed, 5);
        fuzz::putOpaque(seed, "hello", 5);
        fuzz::writeSeed("writeargs", seed);
    }
    {
        Bytes seed = withHandle(selectorOf("renameargs"));
        fuzz::putString(seed, "a");
        seed.insert(seed.end(), seed.begin() + 1, seed.begin() + 33);
        fuzz::putString(seed, "b");
        fuzz::writeSeed("renameargs", seed);
    }
    {
        Bytes seed = withHandle(selectorOf("symlinkargs"));
        fuzz::putString(seed, "link");
        fuzz::putString(seed, "../target");
        seed.insert(seed.end(), sattr.begin(), sattr.end());
        fuzz::writeSeed("symlinkargs", seed);
    }
    {
        Bytes seed = withHandle(selectorOf("readdirargs"));
        fuzz::putWord(seed, 0);
        fuzz::putWord(seed, 8192);
        fuzz::writeSeed("readdirargs", seed);
    }
    {
        Bytes seed{selectorOf("dirpath")};
        fuzz::putString(seed, "/srv/data");
        fuzz::writeSeed("dirpath", seed);
    }
    {
        // Layout: status 0, then for each entry a "follows" word 1, fileid 7, the name and cookie
        // 3; then 0 to end the list and eof 1.
        Bytes seed{selectorOf("readdirres")};
        fuzz::putWord(seed, 0);
        for (const char* name : {".", "..", "file.txt"}) {
            fuzz::putWord(seed, 1);
            fuzz::putWord(seed, 7);
            fuzz::putString(seed, name);
            fuzz::putWord(seed, 3);
        }
        fuzz::putWord(seed, 0);
        fuzz::putWord(seed, 1);
        fuzz::writeSeed("readdirres", seed);
    }
    {
        // One export "/srv/data" with two groups: each list item is announced by 1, and 0 ends the
        // group list and then the export list.
        Bytes seed{selectorOf("exports")};
        fuzz::putWord(seed, 1);
        fuzz::putString(seed, "/srv/data");
        fuzz::putWord(seed, 1);
        fuzz::putString(seed, "10.0.0.*");
        fuzz::putWord(seed, 1);
        fuzz::putString(seed, "client");
        fuzz::putWord(seed, 0);
        fuzz::putWord(seed, 0);
        fuzz::writeSeed("exports", seed);
    }
    {
        Bytes seed{selectorOf("mountlist")};
        fuzz::putWord(seed, 1);
        fuzz::putString(seed, "client");
        fuzz::putString(seed, "/srv/data");
        fuzz::putWord(seed, 0);
        fuzz::writeSeed("mountlist", seed);
    }
    {
        // Status 0, then the 17 words of the file attributes, then the data length 3 and its
        // bytes.
        Bytes seed{selectorOf("readres")};
        fuzz::putWord(seed, 0);
        for (int i = 0; i < 17; ++i) fuzz::putWord(seed, static_cast<uint32_t>(i));
        fuzz::putWord(seed, 3);
        fuzz::putOpaque(seed, "abc", 3);
        fuzz::writeSeed("readres", seed);
    }
}

}  // namespace

// With a seed directory set, the process only writes the seeds and exits before any fuzzing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!fuzz::seedDirectory().empty()) {
        writeSeeds();
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no selector byte. The upper bound keeps the body size within uint32_t and
    // within the encode buffers.
    if (size < 1 || size > (1u << 20)) return 0;
    const Codec& codec = kCodecs[data[0] % kCodecCount];
    const uint8_t* body = data + 1;
    const uint32_t bodySize = static_cast<uint32_t>(size - 1);

    // The buffers are static so the large ones stay off the stack and are reused across inputs.
    // The 16-byte alignment lets any decoded record sit in the areas.
    alignas(16) static uint8_t first[kAreaSize];
    alignas(16) static uint8_t second[kAreaSize];
    static uint8_t encoded[kEncodeCapacity];
    static uint8_t reencoded[kEncodeCapacity];

    uint32_t consumed = 0;
    if (decode(codec, body, bodySize, first, &consumed)) {
        const uint32_t length = encode(codec, first, encoded);
        require(length == consumed);
        uint32_t consumedAgain = 0;
        // The second decode goes into its own area, so each decode can be released separately.
        require(decode(codec, encoded, length, second, &consumedAgain));
        require(consumedAgain == length);
        require(encode(codec, second, reencoded) == length);
        require(std::memcmp(encoded, reencoded, length) == 0);
        release(codec, second);
    }
    release(codec, first);
    // The reset comes only after both areas have been released, so the next input starts with an
    // empty arena.
    arena().reset();
    return 0;
}
