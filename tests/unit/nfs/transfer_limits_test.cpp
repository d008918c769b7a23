// Limits that hostile arguments reach: a READDIR budget far above what a datagram carries, and
// transfers whose end lies beyond the file layer's 31-bit offsets.
#include <cerrno>
#include <string>
#include <vector>

#include "nfs/nfs_procedures.h"
#include "nfs_fixture.h"
#include "platform/rpc_runtime.h"

namespace {

class TransferLimitsTest : public NfsTest {};

// The whole reply must fit the datagram after the 24-byte accepted-reply header; a count of
// 2^32-1 over long names used to build a listing no datagram could carry (SYSTEM_ERR, and no
// way for the client to go on).
TEST_F(TransferLimitsTest, ReaddirReplyFitsADatagramWhateverTheCount) {
    fs::create_directories(exportDir_ / "long");
    for (int i = 0; i < 150; ++i)
        touch(exportDir_ / "long" / (std::to_string(1000 + i) + std::string(96, 'n')));
    const FileHandle dir = lookupOk(exportRoot_, "long");
    for (uint32_t count : {0u, 8192u, 100000u, 0xffffffffu}) {
        SCOPED_TRACE(count);
        readdirargs arguments{dir, 0, count};
        readdirres* result = nfsReaddir(&arguments);
        ASSERT_EQ(result->status, NFS_OK);
        size_t listed = 0;
        for (const entry* e = result->entries; e != nullptr; e = e->nextentry) ++listed;
        EXPECT_GE(listed, 1u);
        if (count == 0) {
            EXPECT_EQ(listed, 1u);
        }
        std::vector<uint8_t> datagram(kMaxDatagram - 24);
        XDR xdrs;
        xdrEncodeStream(&xdrs, datagram.data(), static_cast<uint32_t>(datagram.size()));
        EXPECT_TRUE(xdr_readdirres(&xdrs, result));
    }
}

// A WRITE whose end lies beyond 2^31-1 advanced a signed 32-bit position past its limit; it is
// refused whole, and a READ there finds the end of the file.
TEST_F(TransferLimitsTest, TransfersNeverEndBeyondThirtyOneBitOffsets) {
    const FileHandle file = makeFile("small.bin", 100);
    std::vector<uint8_t> data(32, 'x');
    for (uint32_t offset : {0x7ffffff0u, 0x7fffffffu}) {
        SCOPED_TRACE(offset);
        writeargs write{file, 0, offset, 0, static_cast<uint32_t>(data.size()), data.data()};
        EXPECT_EQ(nfsWrite(&write)->status, NFSERR_FBIG);
        readargs read{file, offset, 8192, 0};
        readres* result = nfsRead(&read);
        EXPECT_EQ(result->status, NFS_OK);
        EXPECT_EQ(result->dataLength, 0u);
    }
    EXPECT_EQ(fs::file_size(exportDir_ / "small.bin"), 100u);
    // The file still reads from its start.
    readargs read{file, 0, 8192, 0};
    readres* result = nfsRead(&read);
    ASSERT_EQ(result->status, NFS_OK);
    EXPECT_EQ(result->dataLength, 100u);
}

}  // namespace
