/*
 * Encodes and decodes XDR data: every item is a multiple of 4 bytes, with words in big-endian
 * order. A stream is prepared by one of the three stream functions, and each xdr_ codec switches
 * on its op, so the same codec call encodes, decodes or frees. The first error sets the stream's
 * failed flag, and every later word or opaque call then fails too, so a caller may check once at
 * the end. Decoded byte arrays point into the input buffer. Decoded strings and records come from
 * the stream's arena, which reset releases all at once.
 */
#include "platform/xdr.h"

#include <cstdlib>
#include <cstring>
#include <new>

// A header followed by the memory it hands out: size is the capacity of bytes, and used is how
// much has been given out.
struct XdrArena::Chunk {
    Chunk* next;
    size_t size;
    size_t used;
    alignas(8) uint8_t bytes[];
};

namespace {

// One malloc holds both the header and the bytes, and std::free of the chunk releases both.
// Returns null when malloc fails.
XdrArena::Chunk* newChunk(size_t size) {
    void* memory = std::malloc(sizeof(XdrArena::Chunk) + size);
    if (memory == nullptr) return nullptr;
    auto* chunk = static_cast<XdrArena::Chunk*>(memory);
    chunk->next = nullptr;
    chunk->size = size;
    chunk->used = 0;
    return chunk;
}

// Rounds up to a multiple of 4: 5 gives 8 and 8 stays 8. A length above 0xFFFFFFFC wraps around to
// 0, which is why opaqueBody checks padded < length.
uint32_t paddedLength(uint32_t length) {
    return (length + 3u) & ~3u;
}

}  // namespace

// When the first chunk cannot be had, first_ is null and every allocate returns null.
XdrArena::XdrArena(size_t firstChunkSize, size_t limit)
    : first_(newChunk(firstChunkSize)), current_(first_), used_(0), limit_(limit) {}

XdrArena::~XdrArena() {
    reset();
    std::free(first_);
}

// Sizes are rounded up to 8, so 13 takes 16, and a request of 0 still takes 8. limit_ caps the
// total across all chunks. A new chunk is the first chunk's size, or the request if that is
// larger: with 4096 and a request of 10000 the chunk is 10000. The rest of the old chunk stays
// unused. The memory is zeroed.
void* XdrArena::allocate(size_t size) {
    size = (size + 7u) & ~size_t{7};
    if (size == 0) size = 8;
    if (first_ == nullptr || used_ + size > limit_) return nullptr;
    if (current_->used + size > current_->size) {
        size_t chunkSize = first_->size > size ? first_->size : size;
        Chunk* chunk = newChunk(chunkSize);
        if (chunk == nullptr) return nullptr;
        current_->next = chunk;
        current_ = chunk;
    }
    void* result = current_->bytes + current_->used;
    current_->used += size;
    used_ += size;
    std::memset(result, 0, size);
    return result;
}

// Frees every chunk but the first and rewinds the first chunk for reuse, so every pointer handed
// out before is invalid afterwards.
void XdrArena::reset() {
    if (first_ == nullptr) return;
    Chunk* chunk = first_->next;
    while (chunk != nullptr) {
        Chunk* next = chunk->next;
        std::free(chunk);
        chunk = next;
    }
    first_->next = nullptr;
    first_->used = 0;
    current_ = first_;
    used_ = 0;
}

void xdrDecodeStream(XDR* xdrs, const uint8_t* data, uint32_t size, XdrArena* arena) {
    xdrs->op = XdrOp::Decode;
    // Only made non-const to share the field with encoding; the decode paths here only read from
    // it.
    xdrs->data = const_cast<uint8_t*>(data);
    xdrs->size = size;
    xdrs->pos = 0;
    xdrs->failed = false;
    xdrs->arena = arena;
}

void xdrEncodeStream(XDR* xdrs, uint8_t* buffer, uint32_t capacity) {
    xdrs->op = XdrOp::Encode;
    xdrs->data = buffer;
    xdrs->size = capacity;
    xdrs->pos = 0;
    xdrs->failed = false;
    xdrs->arena = nullptr;
}

void xdrFreeStream(XDR* xdrs) {
    xdrs->op = XdrOp::Free;
    xdrs->data = nullptr;
    xdrs->size = 0;
    xdrs->pos = 0;
    xdrs->failed = false;
    xdrs->arena = nullptr;
}

// Sets the sticky flag, so every later word or opaque call on this stream fails at once.
static bool fail(XDR* xdrs) {
    xdrs->failed = true;
    return false;
}

bool xdrPutWord(XDR* xdrs, uint32_t value) {
    // Both bounds are needed: if pos exceeded size, size - pos would wrap to a huge value, and pos
    // > size catches that. For example, 0x01020304 is written as the bytes 01 02 03 04.
    if (xdrs->failed || xdrs->size - xdrs->pos < 4 || xdrs->pos > xdrs->size) return fail(xdrs);
    uint8_t* out = xdrs->data + xdrs->pos;
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
    xdrs->pos += 4;
    return true;
}

bool xdrGetWord(XDR* xdrs, uint32_t* value) {
    if (xdrs->failed || xdrs->pos > xdrs->size || xdrs->size - xdrs->pos < 4) return fail(xdrs);
    const uint8_t* in = xdrs->data + xdrs->pos;
    *value = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
    xdrs->pos += 4;
    return true;
}

bool xdr_void(XDR*, void*) {
    return true;
}

bool xdr_u_int(XDR* xdrs, uint32_t* value) {
    switch (xdrs->op) {
        case XdrOp::Decode:
            return xdrGetWord(xdrs, value);
        case XdrOp::Encode:
            return xdrPutWord(xdrs, *value);
        case XdrOp::Free:
            // A plain word owns nothing, so freeing it has nothing to do.
            return true;
    }
    return false;
}

// The bits are kept as they are: -1 travels as 0xFFFFFFFF and decodes back to -1.
bool xdr_int(XDR* xdrs, int32_t* value) {
    uint32_t word = static_cast<uint32_t>(*value);
    if (!xdr_u_int(xdrs, &word)) return false;
    *value = static_cast<int32_t>(word);
    return true;
}

bool xdr_enum(XDR* xdrs, int32_t* value) {
    return xdr_int(xdrs, value);
}

bool xdr_bool(XDR* xdrs, bool* value) {
    uint32_t word = *value ? 1 : 0;
    if (!xdr_u_int(xdrs, &word)) return false;
    if (xdrs->op == XdrOp::Decode) {
        // Only 0 and 1 are booleans; a word of 2 fails the stream.
        if (word > 1) return fail(xdrs);
        *value = word == 1;
    }
    return true;
}

// Moves `length` bytes plus padding between the stream and `bytes` (null on decode: skip).
static bool opaqueBody(XDR* xdrs, uint8_t* bytes, uint32_t length) {
    if (xdrs->failed) return false;
    uint32_t padded = paddedLength(length);
    // The bounds check comes before any copy. On encode, a length of 5 writes the 5 bytes plus 3
    // zero bytes of padding.
    if (padded < length || xdrs->pos > xdrs->size || xdrs->size - xdrs->pos < padded)
        return fail(xdrs);
    if (xdrs->op == XdrOp::Decode) {
        if (bytes != nullptr && length > 0) std::memcpy(bytes, xdrs->data + xdrs->pos, length);
    } else {
        if (length > 0) std::memcpy(xdrs->data + xdrs->pos, bytes, length);
        std::memset(xdrs->data + xdrs->pos + length, 0, padded - length);
    }
    xdrs->pos += padded;
    return true;
}

// A fixed-length array: no length word goes out, and the caller's buffer must hold length bytes.
bool xdr_opaque(XDR* xdrs, uint8_t* bytes, uint32_t length) {
    if (xdrs->op == XdrOp::Free) return true;
    return opaqueBody(xdrs, bytes, length);
}

bool xdr_string(XDR* xdrs, char** text, uint32_t maxLength) {
    switch (xdrs->op) {
        // The text belongs to the arena or the caller, so freeing only clears the pointer.
        case XdrOp::Free:
            *text = nullptr;
            return true;
        case XdrOp::Encode: {
            if (*text == nullptr) return fail(xdrs);
            size_t length = std::strlen(*text);
            if (length > maxLength) return fail(xdrs);
            uint32_t word = static_cast<uint32_t>(length);
            return xdrPutWord(xdrs, word) &&
                   opaqueBody(xdrs, reinterpret_cast<uint8_t*>(*text), word);
        }
        case XdrOp::Decode: {
            uint32_t length = 0;
            if (!xdrGetWord(xdrs, &length)) return false;
            if (length > maxLength) return fail(xdrs);
            // This is checked before allocating, so a huge length in a short message takes no
            // arena memory. The subtraction cannot wrap here, because xdrGetWord succeeded. A
            // buffer passed in by the caller must hold length + 1 bytes.
            if (xdrs->size - xdrs->pos < paddedLength(length)) return fail(xdrs);
            if (*text == nullptr) {
                if (xdrs->arena == nullptr) return fail(xdrs);
                *text = static_cast<char*>(xdrs->arena->allocate(length + 1));
                if (*text == nullptr) return fail(xdrs);
            }
            if (!opaqueBody(xdrs, reinterpret_cast<uint8_t*>(*text), length)) return false;
            (*text)[length] = '\0';
            // A NUL inside would silently cut the text short in memory: "a\0b" would name "a".
            if (std::memchr(*text, '\0', length) != nullptr) return fail(xdrs);
            return true;
        }
    }
    return false;
}

// On decode, no copy is made: *bytes points into the input buffer and lives as long as that
// buffer. Free only clears the fields.
bool xdr_bytes(XDR* xdrs, uint8_t** bytes, uint32_t* length, uint32_t maxLength) {
    switch (xdrs->op) {
        case XdrOp::Free:
            *bytes = nullptr;
            *length = 0;
            return true;
        case XdrOp::Encode:
            if (*length > maxLength || (*length > 0 && *bytes == nullptr)) return fail(xdrs);
            return xdrPutWord(xdrs, *length) && opaqueBody(xdrs, *bytes, *length);
        case XdrOp::Decode: {
            uint32_t count = 0;
            if (!xdrGetWord(xdrs, &count)) return false;
            if (count > maxLength) return fail(xdrs);
            uint8_t* start = xdrs->data + xdrs->pos;
            if (!opaqueBody(xdrs, nullptr, count)) return false;
            *bytes = start;
            *length = count;
            return true;
        }
    }
    return false;
}

// An optional record is coded as a boolean presence word, then the record. Free runs the codec in
// Free mode so that nested fields are cleared. On decode, the arena zeroes the new record, so its
// nested pointers start null and get arena memory of their own.
bool xdr_pointer(XDR* xdrs, void** record, uint32_t recordSize, xdrproc_t codec) {
    switch (xdrs->op) {
        case XdrOp::Free:
            if (*record != nullptr) codec(xdrs, *record);
            *record = nullptr;
            return true;
        case XdrOp::Encode: {
            bool present = *record != nullptr;
            if (!xdr_bool(xdrs, &present)) return false;
            return !present || codec(xdrs, *record);
        }
        case XdrOp::Decode: {
            bool present = false;
            if (!xdr_bool(xdrs, &present)) return false;
            if (!present) {
                *record = nullptr;
                return true;
            }
            if (*record == nullptr) {
                if (xdrs->arena == nullptr) return fail(xdrs);
                *record = xdrs->arena->allocate(recordSize);
                if (*record == nullptr) return fail(xdrs);
            }
            return codec(xdrs, *record);
        }
    }
    return false;
}
