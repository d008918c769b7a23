// Changing names through the real server: CREATE, MKDIR, REMOVE, RENAME, RMDIR, LINK and
// SYMLINK, their refusals, the handles that live on or go stale, and a real workload of a few
// hundred files whose disk state is compared with the client's view at every stage.
#include <algorithm>
#include <map>
#include <set>

#include "nfs_export_fixture.h"

namespace {

constexpr uint32_t NFSERR_PERM = 1;
constexpr uint32_t NFSERR_NOENT = 2;
constexpr uint32_t NFSERR_ACCES = 13;
constexpr uint32_t NFSERR_EXIST = 17;
constexpr uint32_t NFSERR_NOTDIR = 20;
constexpr uint32_t NFSERR_ISDIR = 21;
constexpr uint32_t NFSERR_ROFS = 30;
constexpr uint32_t NFSERR_NAMETOOLONG = 63;
constexpr uint32_t NFSERR_NOTEMPTY = 66;
constexpr uint32_t NFSERR_STALE = 70;
constexpr uint32_t NFREG = 1;
constexpr uint32_t NFDIR = 2;

std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

class NfsModifyTest : public NfsExportTest {
protected:
    // Every name below a host directory, with "/" after directories, and file contents.
    std::map<std::string, std::string> hostTree(const std::string& relative) {
        std::map<std::string, std::string> tree;
        for (const auto& item : fs::recursive_directory_iterator(hostPath(relative))) {
            const std::string name = fs::relative(item.path(), hostPath(relative)).string();
            if (item.is_directory()) {
                tree[name + "/"] = "";
            } else {
                std::vector<uint8_t> bytes = readHostFile(relative + "/" + name);
                tree[name] = std::string(bytes.begin(), bytes.end());
            }
        }
        return tree;
    }

    // hostTree of several directories, each name prefixed by its directory.
    std::map<std::string, std::string> hostTrees(const std::vector<std::string>& relatives) {
        std::map<std::string, std::string> all;
        for (const std::string& relative : relatives)
            for (const auto& [name, content] : hostTree(relative))
                all[relative + "/" + name] = content;
        return all;
    }

    // The names READDIR lists, without "." and "..".
    std::set<std::string> listed(const Handle& dir) {
        uint32_t status = 0;
        std::set<std::string> names;
        for (const DirEntry& entry : nfs_->readdirAll(dir, 4096, &status))
            if (entry.name != "." && entry.name != "..") names.insert(entry.name);
        EXPECT_EQ(status, NFS_OK_STATUS);
        return names;
    }

    std::string readAll(const Handle& file) {
        std::string text;
        for (uint32_t offset = 0;; offset += 8192) {
            Reply piece = nfs_->read(file, offset, 8192);
            EXPECT_EQ(piece.status, NFS_OK_STATUS);
            if (piece.status != NFS_OK_STATUS) return "<read failed>";
            text.append(piece.data.begin(), piece.data.end());
            if (piece.data.size() < 8192) return text;
        }
    }

    Handle createOk(const Handle& dir, const std::string& name, const SetAttributes& sattr = {}) {
        Reply reply = nfs_->create(dir, name, sattr);
        EXPECT_EQ(reply.status, NFS_OK_STATUS) << name;
        return reply.handle;
    }

    Handle mkdirOk(const Handle& dir, const std::string& name) {
        Reply reply = nfs_->mkdir(dir, name);
        EXPECT_EQ(reply.status, NFS_OK_STATUS) << name;
        return reply.handle;
    }
};

TEST_F(NfsModifyTest, CreateAndMkdirRefusalsChangeNothing) {
    serve({{"data", ""}, {"ro", "ro"}, {"owned", "uid=500,umask=022"}, {"nodirs", "dmask=0222"}});
    server_.makeDir("data/sub");
    server_.writeFile("data/file", "x");
    server_.writeFile("nodirs/old", "old");
    const Handle data = mount("data");
    const Handle ro = mount("ro");
    const Handle owned = mount("owned");
    const Handle nodirs = mount("nodirs");
    const Handle file = lookupOk(data, "file");
    const std::vector<std::string> exported = {"data", "ro", "owned", "nodirs"};
    const auto before = hostTrees(exported);

    struct Case {
        const char* what;
        Handle dir;
        std::string name;
        uint32_t uid;
        uint32_t createStatus;
        uint32_t mkdirStatus;
    };
    const Case cases[] = {
        {"read-only export", ro, "new", 0, NFSERR_ROFS, NFSERR_ROFS},
        {"caller may not write", owned, "new", 1000, NFSERR_PERM, NFSERR_PERM},
        {"stale directory handle", staleCopy(lookupOk(data, "sub")), "new", 0, NFSERR_NOENT,
         NFSERR_NOENT},
        {"file handle as directory", file, "new", 0, NFSERR_NOTDIR, NFSERR_NOTDIR},
        {"empty name", data, "", 0, NFSERR_ACCES, NFSERR_ACCES},
        {"dot", data, ".", 0, NFSERR_ACCES, NFSERR_ACCES},
        {"dot dot", data, "..", 0, NFSERR_ACCES, NFSERR_ACCES},
        {"slash", data, "sub/new", 0, NFSERR_ACCES, NFSERR_ACCES},
        {"backslash", data, "sub\\new", 0, NFSERR_ACCES, NFSERR_ACCES},
        {"parent by backslash", data, "..\\escape", 0, NFSERR_ACCES, NFSERR_ACCES},
        {"existing directory", data, "sub", 0, NFSERR_ISDIR, NFSERR_EXIST},
        // dmask=0222: no caller may add names; the file test still lets CREATE open old ones.
        {"new name, directories not writable", nodirs, "new", 1000, NFSERR_PERM, NFSERR_PERM},
    };
    for (const Case& c : cases) {
        nfs_->useAuthUnix("client", c.uid, c.uid);
        EXPECT_EQ(nfs_->create(c.dir, c.name).status, c.createStatus) << c.what;
        EXPECT_EQ(nfs_->mkdir(c.dir, c.name).status, c.mkdirStatus) << c.what;
    }
    EXPECT_EQ(hostTrees(exported), before);

    // MKDIR of an existing file's name, and CREATE over an existing file where no names may be
    // added: the file is opened, not refused.
    nfs_->useAuthUnix("client", 0, 0);
    EXPECT_EQ(nfs_->mkdir(data, "file").status, NFSERR_EXIST);
    nfs_->useAuthUnix("client", 1000, 1000);
    EXPECT_EQ(nfs_->create(nodirs, "old").status, NFS_OK_STATUS);
    EXPECT_EQ(hostTrees(exported), before);
}

TEST_F(NfsModifyTest, CreatedObjectsAreUsableAtOnce) {
    serve({{"data", ""}, {"masked", "umask=022,anon=0"}});
    const Handle data = mount("data");
    const Handle masked = mount("masked");

    Reply created = nfs_->create(data, "new.txt");
    ASSERT_EQ(created.status, NFS_OK_STATUS);
    EXPECT_TRUE(fs::is_regular_file(hostPath("data/new.txt")));
    EXPECT_EQ(created.attributes.type, NFREG);
    EXPECT_EQ(created.attributes.size, 0u);
    EXPECT_EQ(created.attributes.fileid, handleWord(created.handle, 0));
    for (int word = 3; word <= 5; ++word)
        EXPECT_EQ(handleWord(created.handle, word), handleWord(data, word)) << word;
    EXPECT_EQ(handleWord(created.handle, 7), handleWord(lookupOk(data, "new.txt"), 7));
    EXPECT_EQ(handleWord(lookupOk(data, "new.txt"), 0), handleWord(created.handle, 0));
    ASSERT_EQ(nfs_->write(created.handle, 0, bytesOf("hello")).status, NFS_OK_STATUS);
    EXPECT_EQ(server_.readFile("data/new.txt"), "hello");

    // A new file's mode is reported with 0111 added and the mask taken away.
    Reply withMode = nfs_->create(masked, "m", {.mode = 0644});
    ASSERT_EQ(withMode.status, NFS_OK_STATUS);
    EXPECT_EQ(withMode.attributes.mode, 0100755u);

    // Size and times are applied to the new file.
    Reply sized = nfs_->create(data, "sized", {.size = 100, .atime = 1000000, .mtime = 2000000});
    ASSERT_EQ(sized.status, NFS_OK_STATUS);
    EXPECT_EQ(sized.attributes.size, 100u);
    EXPECT_EQ(fs::file_size(hostPath("data/sized")), 100u);
    EXPECT_EQ(hostStatus("data/sized").modifyTime, 2000000u);
    EXPECT_EQ(hostStatus("data/sized").accessTime, 1000000u);

    Reply dir = nfs_->mkdir(data, "fresh", {.atime = 3000000, .mtime = 4000000});
    ASSERT_EQ(dir.status, NFS_OK_STATUS);
    EXPECT_TRUE(fs::is_directory(hostPath("data/fresh")));
    EXPECT_EQ(dir.attributes.type, NFDIR);
    EXPECT_EQ(handleWord(dir.handle, 0) & 0x3fff, 0u);
    EXPECT_EQ(handleWord(dir.handle, 2), 0u);
    EXPECT_EQ(hostStatus("data/fresh").modifyTime, 4000000u);
    EXPECT_EQ(handleWord(lookupOk(data, "fresh"), 0), handleWord(dir.handle, 0));
    EXPECT_TRUE(listed(dir.handle).empty());
    const Handle inner = createOk(dir.handle, "inner");
    EXPECT_EQ(listed(dir.handle), std::set<std::string>{"inner"});
    EXPECT_EQ(listed(data), (std::set<std::string>{"fresh", "new.txt", "sized"}));
    EXPECT_EQ(nfs_->getattr(inner).status, NFS_OK_STATUS);
    EXPECT_TRUE(fs::is_regular_file(hostPath("data/fresh/inner")));
}

TEST_F(NfsModifyTest, CreateOverAnExistingFileOpensIt) {
    serve({{"data", ""}});
    server_.writeFile("data/keep", "kept data");
    server_.writeFile("data/cut", "cut data");
    server_.writeFile("data/locked", "locked");
    fs::permissions(hostPath("data/locked"), fs::perms::owner_read | fs::perms::group_read);
    const Handle data = mount("data");
    const Handle keep = lookupOk(data, "keep");

    Reply again = nfs_->create(data, "keep", {.mode = 0600});
    ASSERT_EQ(again.status, NFS_OK_STATUS);
    EXPECT_EQ(handleWord(again.handle, 0), handleWord(keep, 0));
    EXPECT_EQ(again.attributes.size, 9u);
    EXPECT_EQ(again.attributes.mode & 0777, 0777u);  // the sattr mode is not applied
    EXPECT_EQ(server_.readFile("data/keep"), "kept data");

    Reply cut = nfs_->create(data, "cut", {.size = 0});
    ASSERT_EQ(cut.status, NFS_OK_STATUS);
    EXPECT_EQ(cut.attributes.size, 0u);
    EXPECT_EQ(server_.readFile("data/cut"), "");
    EXPECT_EQ(fs::file_size(hostPath("data/cut")), 0u);

    // A read-only file is opened all the same and stays writable afterwards.
    Reply locked = nfs_->create(data, "locked");
    ASSERT_EQ(locked.status, NFS_OK_STATUS);
    EXPECT_NE(hostStatus("data/locked").mode & 0200, 0);
    ASSERT_EQ(nfs_->write(locked.handle, 0, bytesOf("LOCK")).status, NFS_OK_STATUS);
    EXPECT_EQ(server_.readFile("data/locked"), "LOCKed");

    // A file in use (its record holds a descriptor) is truncated and its new size is seen.
    writeHostFile("data/big", randomBytes(20000, 5));
    const Handle big = lookupOk(data, "big");
    ASSERT_EQ(nfs_->read(big, 8192, 100).status, NFS_OK_STATUS);
    EXPECT_EQ(nfs_->create(data, "big", {.size = 10}).status, NFS_OK_STATUS);
    EXPECT_EQ(nfs_->getattr(big).attributes.size, 10u);
    EXPECT_EQ(fs::file_size(hostPath("data/big")), 10u);
}

TEST_F(NfsModifyTest, JoinedPathsAboveTheLimitAreTooLong) {
    serve({{"data", ""}});
    server_.writeFile("data/src", "s");
    const Handle data = mount("data");
    // The directory's path as the server writes it has the host path's length.
    const size_t base = hostPath("data").size();
    ASSERT_LT(base + 1 + 10, 259u);
    const size_t fitting = std::min<size_t>(255, 259 - base - 1);
    const std::string longest(fitting, 'n');
    const std::string tooLong = std::string(259 - base, 'x');  // one character over
    const auto before = hostTree("data");

    EXPECT_EQ(nfs_->create(data, tooLong).status, NFSERR_NAMETOOLONG);
    EXPECT_EQ(nfs_->mkdir(data, tooLong).status, NFSERR_NAMETOOLONG);
    EXPECT_EQ(nfs_->rename(data, "src", data, tooLong).status, NFSERR_NAMETOOLONG);
    EXPECT_EQ(nfs_->rmdir(data, tooLong).status, NFSERR_NAMETOOLONG);
    EXPECT_EQ(nfs_->link(lookupOk(data, "src"), data, tooLong).status, NFSERR_NAMETOOLONG);
    EXPECT_EQ(hostTree("data"), before);

    // A name that makes the path exactly 259 characters long is taken (255 bytes when the
    // directory's path is short enough).
    Reply created = nfs_->create(data, longest);
    ASSERT_EQ(created.status, NFS_OK_STATUS);
    EXPECT_TRUE(fs::exists(hostPath("data/" + longest)));
    ASSERT_EQ(nfs_->write(created.handle, 0, bytesOf("long")).status, NFS_OK_STATUS);
    EXPECT_EQ(nfs_->rename(data, longest, data, "short").status, NFS_OK_STATUS);
    EXPECT_EQ(server_.readFile("data/short"), "long");
    EXPECT_EQ(readAll(created.handle), "long");
    EXPECT_EQ(nfs_->remove(data, "short").status, NFS_OK_STATUS);
}

TEST_F(NfsModifyTest, RemoveRenameRmdirLinkSymlinkRefusals) {
    serve({{"data", ""}, {"ro", "ro"}, {"owned", "uid=500,umask=022"}});
    server_.writeFile("data/f", "f");
    server_.writeFile("data/full/inside", "i");
    server_.makeDir("data/empty");
    server_.writeFile("ro/f", "r");
    server_.writeFile("owned/f", "o");
    const Handle data = mount("data");
    const Handle ro = mount("ro");
    const Handle owned = mount("owned");
    const Handle f = lookupOk(data, "f");
    const Handle roFile = lookupOk(ro, "f");
    // Export roots outlive a restart, so the stale directory is one below the root.
    const Handle stale = staleCopy(lookupOk(data, "full"));
    const std::vector<std::string> exported = {"data", "ro", "owned"};
    const auto before = hostTrees(exported);

    enum Op { kRemove, kRmdir, kRenameFrom, kRenameTo, kLink, kSymlink };
    struct Case {
        const char* what;
        Op op;
        Handle dir;
        std::string name;
        uint32_t uid;
        uint32_t status;
    };
    const Case cases[] = {
        {"remove: may not write", kRemove, owned, "f", 1000, NFSERR_PERM},
        {"rmdir: may not write", kRmdir, owned, "f", 1000, NFSERR_PERM},
        {"rename: may not write", kRenameFrom, owned, "f", 1000, NFSERR_PERM},
        {"remove: read-only", kRemove, ro, "f", 0, NFSERR_ROFS},
        {"rmdir: read-only", kRmdir, ro, "f", 0, NFSERR_ROFS},
        {"rename: read-only source", kRenameFrom, ro, "f", 0, NFSERR_ROFS},
        {"rename: read-only target", kRenameTo, ro, "g", 0, NFSERR_ROFS},
        {"link: read-only", kLink, roFile, "l", 0, NFSERR_ROFS},
        {"symlink: read-only", kSymlink, ro, "l", 0, NFSERR_ROFS},
        {"remove: stale", kRemove, stale, "inside", 0, NFSERR_NOENT},
        {"rmdir: stale", kRmdir, stale, "empty", 0, NFSERR_NOENT},
        {"rename: stale source", kRenameFrom, stale, "inside", 0, NFSERR_NOENT},
        {"rename: stale target", kRenameTo, stale, "g", 0, NFSERR_NOENT},
        {"link: stale", kLink, staleCopy(f), "l", 0, NFSERR_NOENT},
        {"symlink: stale", kSymlink, stale, "l", 0, NFSERR_NOENT},
        {"remove: missing", kRemove, data, "missing", 0, NFSERR_NOENT},
        {"rmdir: missing", kRmdir, data, "missing", 0, NFSERR_NOENT},
        {"rename: missing source", kRenameFrom, data, "missing", 0, NFSERR_NOENT},
        {"remove: a directory", kRemove, data, "empty", 0, NFSERR_ACCES},
        {"rmdir: a file", kRmdir, data, "f", 0, NFSERR_NOTDIR},
        {"rmdir: not empty", kRmdir, data, "full", 0, NFSERR_NOTEMPTY},
        {"rename: onto a directory", kRenameTo, data, "empty", 0, NFSERR_ACCES},
        {"link: never offered", kLink, f, "l", 0, NFSERR_ACCES},
        {"symlink: never offered", kSymlink, data, "l", 0, NFSERR_ACCES},
    };
    for (const Case& c : cases) {
        nfs_->useAuthUnix("client", c.uid, c.uid);
        Reply reply;
        switch (c.op) {
            case kRemove:
                reply = nfs_->remove(c.dir, c.name);
                break;
            case kRmdir:
                reply = nfs_->rmdir(c.dir, c.name);
                break;
            case kRenameFrom:
                reply = nfs_->rename(c.dir, c.name, data, "renamed");
                break;
            case kRenameTo:
                reply = nfs_->rename(data, "f", c.dir, c.name);
                break;
            case kLink:
                reply = nfs_->link(c.dir, data, c.name);
                break;
            case kSymlink:
                reply = nfs_->symlink(c.dir, c.name, "f");
                break;
        }
        EXPECT_TRUE(reply.rpcOk) << c.what;
        EXPECT_EQ(reply.status, c.status) << c.what;
    }
    nfs_->useAuthUnix("client", 0, 0);
    for (const std::string bad : {"", ".", "..", "a/b", "a\\b", "..\\f"}) {
        EXPECT_EQ(nfs_->remove(data, bad).status, NFSERR_ACCES) << bad;
        EXPECT_EQ(nfs_->rmdir(data, bad).status, NFSERR_ACCES) << bad;
        EXPECT_EQ(nfs_->rename(data, bad, data, "g").status, NFSERR_ACCES) << bad;
        EXPECT_EQ(nfs_->rename(data, "f", data, bad).status, NFSERR_ACCES) << bad;
    }
    EXPECT_EQ(hostTrees(exported), before);
    EXPECT_EQ(readAll(f), "f");
}

TEST_F(NfsModifyTest, HandlesFollowRenamesAndGoStaleWithTheirFiles) {
    serve({{"data", ""}});
    server_.writeFile("data/a", "alpha");
    server_.writeFile("data/b", "beta");
    server_.writeFile("data/c", "gamma");
    server_.writeFile("data/other/d", "delta");
    server_.writeFile("data/other/e", "epsilon");
    server_.writeFile("data/tree/leaf", "leaf");
    const Handle data = mount("data");
    const Handle other = lookupOk(data, "other");
    const Handle a = lookupOk(data, "a");
    const Handle b = lookupOk(data, "b");
    const Handle c = lookupOk(data, "c");
    const Handle d = lookupOk(other, "d");
    const Handle e = lookupOk(other, "e");
    const Handle tree = lookupOk(data, "tree");
    const Handle leaf = lookupOk(tree, "leaf");

    // Inside one directory a renamed file keeps its handle.
    ASSERT_EQ(nfs_->rename(data, "a", data, "z").status, NFS_OK_STATUS);
    EXPECT_EQ(readAll(a), "alpha");
    EXPECT_EQ(handleWord(lookupOk(data, "z"), 0), handleWord(a, 0));
    EXPECT_EQ(nfs_->lookup(data, "a").status, NFSERR_NOENT);
    EXPECT_EQ(server_.readFile("data/z"), "alpha");

    // Onto another file of the directory: the replaced file's handle is stale, the listing
    // holds the name once.
    ASSERT_EQ(nfs_->rename(data, "z", data, "b").status, NFS_OK_STATUS);
    EXPECT_EQ(nfs_->getattr(b).status, NFSERR_STALE);
    EXPECT_EQ(nfs_->read(b, 0, 10).status, NFSERR_STALE);
    EXPECT_EQ(readAll(a), "alpha");
    EXPECT_EQ(handleWord(lookupOk(data, "b"), 0), handleWord(a, 0));
    EXPECT_EQ(listed(data), (std::set<std::string>{"b", "c", "other", "tree"}));
    EXPECT_EQ(server_.readFile("data/b"), "alpha");

    // Into another directory: the old handle is stale, a lookup there gives a new one.
    ASSERT_EQ(nfs_->rename(data, "c", other, "c2").status, NFS_OK_STATUS);
    EXPECT_EQ(nfs_->getattr(c).status, NFSERR_STALE);
    EXPECT_EQ(readAll(lookupOk(other, "c2")), "gamma");

    // Into another directory over a file there: the replaced file's handle is stale too, and
    // no write through it can reach the moved file.
    ASSERT_EQ(nfs_->rename(other, "c2", other, "c3").status, NFS_OK_STATUS);
    ASSERT_EQ(nfs_->rename(data, "b", other, "d").status, NFS_OK_STATUS);
    EXPECT_EQ(nfs_->getattr(a).status, NFSERR_STALE);
    EXPECT_EQ(nfs_->getattr(d).status, NFSERR_STALE);
    EXPECT_EQ(nfs_->read(d, 0, 10).status, NFSERR_STALE);
    EXPECT_EQ(nfs_->write(d, 0, bytesOf("XXXX")).status, NFSERR_STALE);
    const Handle moved = lookupOk(other, "d");
    EXPECT_NE(moved, d);
    EXPECT_EQ(readAll(moved), "alpha");
    EXPECT_EQ(server_.readFile("data/other/d"), "alpha");
    // A new file of that directory may get the freed entry number; the old handle stays stale.
    createOk(other, "new");
    EXPECT_EQ(nfs_->write(d, 0, bytesOf("XXXX")).status, NFSERR_STALE);
    EXPECT_EQ(server_.readFile("data/other/d"), "alpha");

    // A renamed directory: its handle and those below it are stale.
    ASSERT_EQ(nfs_->rename(data, "tree", other, "tree2").status, NFS_OK_STATUS);
    EXPECT_EQ(nfs_->getattr(tree).status, NFSERR_STALE);
    EXPECT_EQ(nfs_->getattr(leaf).status, NFSERR_STALE);
    EXPECT_EQ(readAll(lookupOk(lookupOk(other, "tree2"), "leaf")), "leaf");

    // A removed file's handle is stale, also one READ had open a moment ago.
    writeHostFile("data/other/big", randomBytes(20000, 9));
    const Handle big = lookupOk(other, "big");
    ASSERT_EQ(nfs_->read(big, 8192, 100).status, NFS_OK_STATUS);
    ASSERT_EQ(nfs_->remove(other, "big").status, NFS_OK_STATUS);
    EXPECT_FALSE(fs::exists(hostPath("data/other/big")));
    EXPECT_EQ(nfs_->getattr(big).status, NFSERR_STALE);
    ASSERT_EQ(nfs_->remove(other, "e").status, NFS_OK_STATUS);
    EXPECT_EQ(nfs_->read(e, 0, 10).status, NFSERR_STALE);

    // A read-only file is removed on the second try.
    server_.writeFile("data/readonly", "r");
    fs::permissions(hostPath("data/readonly"), fs::perms::owner_read);
    EXPECT_EQ(nfs_->remove(data, "readonly").status, NFS_OK_STATUS);
    EXPECT_FALSE(fs::exists(hostPath("data/readonly")));

    // A directory moved into itself fails, and a file under the target name stays.
    server_.writeFile("data/outer/inner/victim", "victim");
    const Handle inner = lookupOk(lookupOk(data, "outer"), "inner");
    EXPECT_NE(nfs_->rename(data, "outer", inner, "victim").status, NFS_OK_STATUS);
    EXPECT_EQ(server_.readFile("data/outer/inner/victim"), "victim");
    EXPECT_EQ(readAll(lookupOk(inner, "victim")), "victim");

    // A name renamed onto itself stays as it is.
    EXPECT_EQ(nfs_->rename(other, "d", other, "d").status, NFS_OK_STATUS);
    EXPECT_EQ(readAll(moved), "alpha");

    // An empty directory goes; the listing drops it.
    const Handle gone = mkdirOk(data, "gone");
    ASSERT_EQ(nfs_->rmdir(data, "gone").status, NFS_OK_STATUS);
    EXPECT_FALSE(fs::exists(hostPath("data/gone")));
    EXPECT_EQ(listed(data).count("gone"), 0u);
    EXPECT_EQ(nfs_->getattr(gone).status, NFSERR_STALE);

    EXPECT_EQ(listed(other), (std::set<std::string>{"c3", "d", "new", "tree2"}));
}

// A workload as an archive tool produces it: a tree of a few hundred files unpacked through
// the server, some edited, some renamed, then all of it deleted again. After each stage the
// disk holds exactly what the client's model says and what the client can list.
TEST_F(NfsModifyTest, UnpackEditRenameAndDeleteATree) {
    serve({{"data", ""}});
    const Handle root = mount("data");
    std::map<std::string, std::string> model;  // relative name -> content ("/" ends a directory)
    std::map<std::string, Handle> handles;
    handles[""] = root;
    std::mt19937 random(20240601);

    auto parentOf = [](const std::string& name) {
        const size_t slash = name.rfind('/');
        return slash == std::string::npos ? std::string() : name.substr(0, slash);
    };
    auto leafOf = [](const std::string& name) {
        const size_t slash = name.rfind('/');
        return slash == std::string::npos ? name : name.substr(slash + 1);
    };
    auto checkStage = [&](const char* stage) {
        EXPECT_EQ(hostTree("data"), model) << stage;
        // The client's listing of every directory matches the model too.
        for (const auto& [name, content] : model) {
            if (name.back() != '/') continue;
            const std::string dir = name.substr(0, name.size() - 1);
            std::set<std::string> expected;
            for (const auto& [other, unused] : model) {
                const std::string bare =
                    other.back() == '/' ? other.substr(0, other.size() - 1) : other;
                if (bare != dir && parentOf(bare) == dir) expected.insert(leafOf(bare));
            }
            EXPECT_EQ(listed(handles[dir]), expected) << stage << " " << dir;
        }
    };

    std::vector<std::string> dirs = {""};
    std::vector<std::string> files;
    for (int d = 0; d < 24; ++d) {
        const std::string parent = dirs[random() % dirs.size()];
        const std::string name = (parent.empty() ? "" : parent + "/") + "dir" + std::to_string(d);
        handles[name] = mkdirOk(handles[parent], leafOf(name));
        model[name + "/"] = "";
        dirs.push_back(name);
    }
    for (int f = 0; f < 300; ++f) {
        const std::string parent = dirs[random() % dirs.size()];
        const std::string name =
            (parent.empty() ? "" : parent + "/") + "file" + std::to_string(f) + ".txt";
        std::vector<uint8_t> content = randomBytes(random() % 20000, static_cast<uint32_t>(f));
        const Handle handle = createOk(handles[parent], leafOf(name));
        for (size_t offset = 0; offset < content.size(); offset += 8192) {
            const size_t length = std::min<size_t>(8192, content.size() - offset);
            ASSERT_EQ(nfs_->write(handle, static_cast<uint32_t>(offset),
                                  {content.begin() + offset, content.begin() + offset + length})
                          .status,
                      NFS_OK_STATUS)
                << name;
        }
        handles[name] = handle;
        model[name] = std::string(content.begin(), content.end());
        files.push_back(name);
    }
    checkStage("unpacked");

    // Edits: rewrite the start of every seventh file, truncate every eleventh by CREATE.
    for (size_t i = 0; i < files.size(); i += 7) {
        ASSERT_EQ(nfs_->write(handles[files[i]], 0, bytesOf("EDITED")).status, NFS_OK_STATUS);
        std::string& content = model[files[i]];
        if (content.size() < 6) content.resize(6);
        content.replace(0, 6, "EDITED");
    }
    for (size_t i = 3; i < files.size(); i += 11) {
        const std::string parent = parentOf(files[i]);
        ASSERT_EQ(nfs_->create(handles[parent], leafOf(files[i]), {.size = 0}).status,
                  NFS_OK_STATUS);
        model[files[i]] = "";
    }
    checkStage("edited");

    // Renames: every fifth file gets a new name, half of them into another directory.
    for (size_t i = 1; i < files.size(); i += 5) {
        const std::string from = files[i];
        const std::string toDir = i % 2 == 0 ? parentOf(from) : dirs[random() % dirs.size()];
        const std::string to = (toDir.empty() ? "" : toDir + "/") + "moved" + std::to_string(i);
        ASSERT_EQ(
            nfs_->rename(handles[parentOf(from)], leafOf(from), handles[toDir], leafOf(to)).status,
            NFS_OK_STATUS)
            << from << " -> " << to;
        if (toDir == parentOf(from)) {
            handles[to] = handles[from];  // same directory: the handle lives on
        } else {
            EXPECT_EQ(nfs_->getattr(handles[from]).status, NFSERR_STALE) << from;
            handles[to] = lookupOk(handles[toDir], leafOf(to));
        }
        EXPECT_EQ(readAll(handles[to]), model[from]) << to;
        model[to] = model[from];
        model.erase(from);
        handles.erase(from);
        files[i] = to;
    }
    checkStage("renamed");

    // Delete it all: files first, then directories deepest first.
    for (const std::string& name : files)
        ASSERT_EQ(nfs_->remove(handles[parentOf(name)], leafOf(name)).status, NFS_OK_STATUS)
            << name;
    for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) {
        if (dir->empty()) continue;
        ASSERT_EQ(nfs_->rmdir(handles[parentOf(*dir)], leafOf(*dir)).status, NFS_OK_STATUS) << *dir;
    }
    model.clear();
    EXPECT_TRUE(hostTree("data").empty());
    EXPECT_TRUE(listed(root).empty());
}

}  // namespace
