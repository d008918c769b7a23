// XDR primitives (RFC 1014) of the RPC runtime.
//
// Every item takes a multiple of four bytes on the wire, most significant byte first; opaque
// data and strings are padded with zero bytes to the next multiple of four. One stream has one
// direction: decode (read from a byte span), encode (write into a caller's buffer, for replies
// straight into the reply buffer) or free (release what a decode allocated). A codec returns
// true on success; a stream that has failed once stays failed.
//
// Decoding allocates strings and pointed records from the stream's arena when their pointer is
// null; opaque byte data points into the decoded buffer itself, so decoded records are valid
// while that buffer and the arena are.
#pragma once

#include <cstddef>
#include <cstdint>

enum class XdrOp { Decode, Encode, Free };

// Bump allocator for decoded records: a first chunk that is kept across calls, further chunks
// taken on demand and given back by reset().
class XdrArena {
public:
    explicit XdrArena(size_t firstChunkSize = 32768, size_t limit = 1 << 20);
    ~XdrArena();
    XdrArena(const XdrArena&) = delete;
    XdrArena& operator=(const XdrArena&) = delete;

    void* allocate(size_t size);  // zero-filled, 8-byte aligned; null past the limit
    void reset();

    struct Chunk;

private:
    Chunk* first_;
    Chunk* current_;
    size_t used_;  // bytes taken from all chunks, against limit_
    size_t limit_;
};

struct XDR {
    XdrOp op;
    uint8_t* data;    // decode: input (read only); encode: output buffer
    uint32_t size;    // bytes of input, or capacity of the output
    uint32_t pos;     // next byte
    bool failed;      // sticky
    XdrArena* arena;  // decode only; null makes every allocation fail
};

void xdrDecodeStream(XDR* xdrs, const uint8_t* data, uint32_t size, XdrArena* arena);
void xdrEncodeStream(XDR* xdrs, uint8_t* buffer, uint32_t capacity);
void xdrFreeStream(XDR* xdrs);

using xdrproc_t = bool (*)(XDR*, void*);

// Adapts a typed codec to the table form xdrproc_t.
template <typename Record, bool (*Codec)(XDR*, Record*)>
bool xdrProcOf(XDR* xdrs, void* record) {
    return Codec(xdrs, static_cast<Record*>(record));
}

bool xdr_void(XDR* xdrs, void* unused);
bool xdr_bool(XDR* xdrs, bool* value);
bool xdr_enum(XDR* xdrs, int32_t* value);
bool xdr_int(XDR* xdrs, int32_t* value);
bool xdr_u_int(XDR* xdrs, uint32_t* value);
// Fixed-length opaque data: exactly `length` bytes plus padding, no length word.
bool xdr_opaque(XDR* xdrs, uint8_t* bytes, uint32_t length);
// Counted string of at most maxLength bytes; NUL-terminated in memory. Decoding fails on a NUL
// byte inside the string (it could not be told from the end in memory); encoding a null
// pointer fails.
bool xdr_string(XDR* xdrs, char** text, uint32_t maxLength);
// Counted opaque data of at most maxLength bytes. Decoding points into the input buffer.
bool xdr_bytes(XDR* xdrs, uint8_t** bytes, uint32_t* length, uint32_t maxLength);
// Optional record: present flag, then the record. Decoding allocates the record.
bool xdr_pointer(XDR* xdrs, void** record, uint32_t recordSize, xdrproc_t codec);

// Raw words for the RPC headers.
bool xdrPutWord(XDR* xdrs, uint32_t value);
bool xdrGetWord(XDR* xdrs, uint32_t* value);
