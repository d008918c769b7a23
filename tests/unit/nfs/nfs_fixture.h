// Shared set-up of the NFS procedure tests: the namespace fixture with one exported temporary
// directory, an empty open-file table hooked into the namespace, and a clock the test moves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "namespace/namespace_fixture.h"
#include "nfs/call_context.h"
#include "nfs/open_files.h"
#include "rpc/server_state.h"

inline uint32_t fakeNow = kTestNow;
inline uint32_t fakeClock() {
    return fakeNow;
}

class NfsTest : public NamespaceTest {
protected:
    void SetUp() override {
        NamespaceTest::SetUp();
        resetOpenFileTable();
        initOpenFileTable();
        fakeNow = kTestNow;
        platform::setClockSource(fakeClock);
        currentNfsCredential = nullptr;
        exportDir_ = root_ / "export";
        exportRoot_ = exportHostDir(exportDir_);
    }

    void TearDown() override {
        resetOpenFileTable();
        idleFileCheck = nullptr;
        currentNfsCredential = nullptr;
        NamespaceTest::TearDown();
    }

    // A file of `size` bytes (byte i is i mod 251) in the export, and its LOOKUP handle.
    FileHandle makeFile(const std::string& name, uint32_t size) {
        std::string content(size, '\0');
        for (uint32_t i = 0; i < size; ++i) content[i] = static_cast<char>(i % 251);
        touch(exportDir_ / name, content);
        return lookupOk(exportRoot_, name.c_str());
    }

    fs::path exportDir_;
    FileHandle exportRoot_{};
};
