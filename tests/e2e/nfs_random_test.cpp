// A long random sequence of name and data changes through the real server, checked after every
// step against a model of the tree kept here, and at the end against the disk itself.
//
// The seed is fixed unless ZARVO_RANDOM_SEED gives another; it is printed so that a failing
// sequence can be replayed.
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include "nfs_export_fixture.h"

namespace {

// Status codes the server is expected to return, compared as unsigned values against
// Reply::status.
constexpr uint32_t NFSERR_NOENT = 2;
constexpr uint32_t NFSERR_ACCES = 13;
constexpr uint32_t NFSERR_EXIST = 17;
constexpr uint32_t NFSERR_NOTEMPTY = 66;
constexpr uint32_t NFSERR_STALE = 70;
// Used when ZARVO_RANDOM_SEED is unset or empty, so that plain runs repeat the same sequence.
constexpr uint32_t kDefaultSeed = 1094;
// The number of random steps; the test stops early at the first step after which a failure has
// been recorded.
constexpr int kSteps = 600;

// What the test believes the export holds. Paths are relative, "/"-separated; "" is the root.
struct Model {
    // The root "" is never erased: rename sources leave it out, and rmdir paths are always joined
    // with a name, so they are never empty.
    std::set<std::string> dirs = {""};
    // Each file path maps to its expected bytes; std::string holds zero bytes too, which gaps left
    // by writes past the end need.
    std::map<std::string, std::string> files;
    // The root's entry is set by the test after mounting; mkdir, create, rename and relookup keep
    // the rest current.
    std::map<std::string, Handle> handles;  // of every directory and file
};

// For example, "a/b/c" gives "a/b", and "a" gives "" (the root).
std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
// For example, "a/b/c" gives "c", and "a" gives "a".
std::string leafOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
// For example, joined("", "n3") is "n3", and joined("a", "n3") is "a/n3".
std::string joined(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}
// The '/' right after the prefix makes "n1/x" inside "n1" while "n10" is not, and no path is
// inside itself.
bool isInside(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// strtoul with base 0 takes decimal, 0x hex or leading-0 octal. Text that does not parse gives
// seed 0, and larger values are cut to 32 bits.
uint32_t seedOfRun() {
    const char* text = std::getenv("ZARVO_RANDOM_SEED");
    return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0))
                                            : kDefaultSeed;
}

// Holds the random engine and the model. step() performs one operation, checks the reply against
// the model, updates the model and collects the handles that should now be stale.
class NfsRandomTest : public NfsExportTest {
protected:
    // The caller must pass a non-empty container, or the modulo divides by zero. dirs always holds
    // the root, and every files call is guarded by an empty check.
    template <typename Container>
    const typename Container::value_type& pick(const Container& items) {
        auto it = items.begin();
        std::advance(it, random_() % items.size());
        return *it;
    }

    // A name from a small pool (lower case only: the host file system is case-sensitive while
    // the server compares names without case), so that steps often meet existing names.
    std::string randomName() { return "n" + std::to_string(random_() % 12); }

    bool exists(const std::string& path) const {
        return model_.dirs.count(path) != 0 || model_.files.count(path) != 0;
    }

    // The whole model is scanned on each call. The root is skipped because parentOf("") is "",
    // which would list the root as its own child.
    std::set<std::string> childrenOf(const std::string& dir) const {
        std::set<std::string> names;
        for (const std::string& sub : model_.dirs)
            if (!sub.empty() && parentOf(sub) == dir) names.insert(leafOf(sub));
        for (const auto& [file, unused] : model_.files)
            if (parentOf(file) == dir) names.insert(leafOf(file));
        return names;
    }

    // Reads in 8192-byte pieces until a short piece arrives, so a 16384-byte file takes three
    // reads, the last returning zero bytes. An error status becomes a marker string, so the
    // comparison fails and shows it.
    std::string contentOf(const Handle& file) {
        std::string text;
        for (uint32_t offset = 0;; offset += 8192) {
            Reply piece = nfs_->read(file, offset, 8192);
            if (piece.status != NFS_OK_STATUS)
                return "<status " + std::to_string(piece.status) + ">";
            text.append(piece.data.begin(), piece.data.end());
            if (piece.data.size() < 8192) return text;
        }
    }

    // Drops a directory and everything below it from the model; the handles of all of it are
    // expected to be stale from now on.
    void forgetSubtree(const std::string& dir, std::vector<Handle>* stale) {
        // Removes handles for the directory itself and everything under it, and reports each one
        // as stale.
        for (auto it = model_.handles.begin(); it != model_.handles.end();) {
            if (it->first == dir || isInside(it->first, dir)) {
                stale->push_back(it->second);
                it = model_.handles.erase(it);
            } else {
                ++it;
            }
        }
        // Only isInside is checked here, because no file path equals the path of a directory.
        for (auto it = model_.files.begin(); it != model_.files.end();)
            it = isInside(it->first, dir) ? model_.files.erase(it) : std::next(it);
        for (auto it = model_.dirs.begin(); it != model_.dirs.end();)
            it = (*it == dir || isInside(*it, dir)) ? model_.dirs.erase(it) : std::next(it);
    }

    // One random step; returns a description for failure messages.
    std::string step(std::vector<Handle>* stale) {
        // Any directory, including the root, can be picked. With a twelve-name pool, the path
        // often already names a file or a directory.
        const std::string dir = pick(model_.dirs);
        const Handle& dirHandle = model_.handles[dir];
        const std::string name = randomName();
        const std::string path = joined(dir, name);
        // The kind picks the operation: 0–17 create, 18–37 write, 38–49 read, 50–65 rename, 66–75
        // remove, 76–85 mkdir, 86–93 rmdir, 94–99 readdir. With no files, kinds 18–49 fall through
        // to rename.
        const int kind = static_cast<int>(random_() % 100);

        if (kind < 18) {  // CREATE, sometimes truncating an existing file
            // One create in three asks for size 0.
            const bool truncate = random_() % 3 == 0;
            SetAttributes sattr;
            if (truncate) sattr.size = 0;
            Reply reply = nfs_->create(dirHandle, name, sattr);
            if (model_.dirs.count(path) != 0) {
                EXPECT_EQ(reply.status, 21u) << "create over a directory " << path;
            } else {
                EXPECT_EQ(reply.status, NFS_OK_STATUS) << "create " << path;
                if (model_.files.count(path) != 0) {
                    // Creating over an existing file must return the same handle. Its content is
                    // cleared only when truncation was asked for.
                    EXPECT_EQ(reply.handle, model_.handles[path]) << "create keeps the handle";
                    if (truncate) model_.files[path].clear();
                } else {
                    model_.files[path] = "";
                    model_.handles[path] = reply.handle;
                }
                // This covers both cases: a new file has size 0, and an existing one keeps or
                // loses its content as above.
                EXPECT_EQ(reply.attributes.size, model_.files[path].size()) << path;
            }
            return "create " + path;
        }
        if (kind < 38 && !model_.files.empty()) {  // WRITE somewhere in a file, maybe past its end
            const auto& [file, content] = pick(model_.files);
            const std::string target = file;
            // A reference into the model, so the edits below update the model in place.
            std::string& data = model_.files[target];
            // The offset ranges from 0 to size + 8999, so writes may start past the end; a
            // 100-byte file can get any offset up to 9099.
            const uint32_t offset = static_cast<uint32_t>(random_() % (data.size() + 9000));
            const size_t length = 1 + random_() % 8192;
            std::vector<uint8_t> bytes = randomBytes(length, static_cast<uint32_t>(random_()));
            Reply reply = nfs_->write(model_.handles[target], offset, bytes);
            EXPECT_EQ(reply.status, NFS_OK_STATUS) << "write " << target;
            // Grows with zeros first. For example, a 100-byte file written at 5000 for 10 bytes
            // becomes 5010 bytes, and bytes 100–4999 are expected to read back as zero.
            if (data.size() < offset + length) data.resize(offset + length, '\0');
            data.replace(offset, length, std::string(bytes.begin(), bytes.end()));
            EXPECT_EQ(reply.attributes.size, data.size()) << target;
            return "write " + target + " at " + std::to_string(offset);
        }
        if (kind < 50 && !model_.files.empty()) {  // READ a whole file
            const std::string file = pick(model_.files).first;
            EXPECT_EQ(contentOf(model_.handles[file]), model_.files[file]) << "read " << file;
            return "read " + file;
        }
        // The source is any non-root directory or any file. The target is the step's name, placed
        // either in the source's own parent or in the directory picked above.
        if (kind < 66) {  // RENAME a file or directory, within or across directories
            std::vector<std::string> sources;
            for (const std::string& d : model_.dirs)
                if (!d.empty()) sources.push_back(d);
            for (const auto& [f, unused] : model_.files) sources.push_back(f);
            if (sources.empty()) return "nothing to rename";
            const std::string from = sources[random_() % sources.size()];
            const std::string toDir = random_() % 2 == 0 ? parentOf(from) : dir;
            const std::string to = joined(toDir, name);
            const bool sourceIsDir = model_.dirs.count(from) != 0;
            Reply reply = nfs_->rename(model_.handles[parentOf(from)], leafOf(from),
                                       model_.handles[toDir], name);
            const std::string what = "rename " + from + " -> " + to;
            // Renaming onto itself must succeed and leaves the model unchanged.
            if (from == to) {
                EXPECT_EQ(reply.status, NFS_OK_STATUS) << what;
            } else if (sourceIsDir && (to == from || isInside(to, from))) {
                EXPECT_NE(reply.status, NFS_OK_STATUS) << what;  // into itself: nothing moves
            } else if (model_.dirs.count(to) != 0) {
                // An existing directory as target is refused whether the source is a file or a
                // directory.
                EXPECT_EQ(reply.status, NFSERR_ACCES) << what;  // never over a directory
            } else {
                EXPECT_EQ(reply.status, NFS_OK_STATUS) << what;
                // A file at the target is replaced, and its handle must go stale.
                if (model_.files.count(to) != 0) {
                    stale->push_back(model_.handles[to]);  // the replaced file
                    model_.files.erase(to);
                    model_.handles.erase(to);
                }
                if (sourceIsDir) {
                    // The moved tree comes back under new handles, found by lookup.
                    std::map<std::string, std::string> movedFiles;
                    std::set<std::string> movedDirs;
                    // Collected before forgetSubtree erases them, with the prefix swapped: moving
                    // "n1" to "n3" turns "n1/n2/n5" into "n3/n2/n5".
                    for (const auto& [f, c] : model_.files)
                        if (isInside(f, from)) movedFiles[to + f.substr(from.size())] = c;
                    for (const std::string& d : model_.dirs)
                        if (isInside(d, from)) movedDirs.insert(to + d.substr(from.size()));
                    // Every handle in the moved tree, the directory's own included, is expected to
                    // go stale, even for a rename within the same parent.
                    forgetSubtree(from, stale);
                    model_.dirs.insert(to);
                    model_.dirs.insert(movedDirs.begin(), movedDirs.end());
                    model_.files.insert(movedFiles.begin(), movedFiles.end());
                    // Must run after the model holds the new paths, since it walks childrenOf(to).
                    relookup(to);
                } else {
                    model_.files[to] = model_.files[from];
                    model_.files.erase(from);
                    // A file renamed within its directory keeps its handle. Moved elsewhere, it
                    // gets a new handle from lookup and its old one goes stale.
                    if (toDir == parentOf(from)) {
                        model_.handles[to] = model_.handles[from];  // the handle lives on
                    } else {
                        stale->push_back(model_.handles[from]);
                        Reply found = nfs_->lookup(model_.handles[toDir], name);
                        EXPECT_EQ(found.status, NFS_OK_STATUS) << what;
                        model_.handles[to] = found.handle;
                    }
                    // Erased only after the branches above have read handles[from].
                    model_.handles.erase(from);
                }
            }
            return what;
        }
        if (kind < 76) {  // REMOVE
            // REMOVE only takes files: a directory must give ACCES and a missing name NOENT.
            Reply reply = nfs_->remove(dirHandle, name);
            if (model_.files.count(path) != 0) {
                EXPECT_EQ(reply.status, NFS_OK_STATUS) << "remove " << path;
                stale->push_back(model_.handles[path]);
                model_.files.erase(path);
                model_.handles.erase(path);
            } else if (model_.dirs.count(path) != 0) {
                EXPECT_EQ(reply.status, NFSERR_ACCES) << "remove of a directory " << path;
            } else {
                EXPECT_EQ(reply.status, NFSERR_NOENT) << "remove " << path;
            }
            return "remove " + path;
        }
        if (kind < 86) {  // MKDIR
            Reply reply = nfs_->mkdir(dirHandle, name);
            // mkdir over any existing file or directory must give EXIST.
            if (exists(path)) {
                EXPECT_EQ(reply.status, NFSERR_EXIST) << "mkdir " << path;
            } else {
                EXPECT_EQ(reply.status, NFS_OK_STATUS) << "mkdir " << path;
                model_.dirs.insert(path);
                model_.handles[path] = reply.handle;
            }
            return "mkdir " + path;
        }
        if (kind < 94) {  // RMDIR
            Reply reply = nfs_->rmdir(dirHandle, name);
            if (model_.dirs.count(path) != 0) {
                // Emptiness is judged from the model. A non-empty directory must give NOTEMPTY and
                // stays in the model.
                if (childrenOf(path).empty()) {
                    EXPECT_EQ(reply.status, NFS_OK_STATUS) << "rmdir " << path;
                    stale->push_back(model_.handles[path]);
                    model_.dirs.erase(path);
                    model_.handles.erase(path);
                } else {
                    EXPECT_EQ(reply.status, NFSERR_NOTEMPTY) << "rmdir " << path;
                }
            } else {
                EXPECT_EQ(reply.status, model_.files.count(path) != 0 ? 20u : NFSERR_NOENT)
                    << "rmdir " << path;
            }
            return "rmdir " + path;
        }
        // READDIR: the listing is the model's.
        uint32_t status = 0;
        std::set<std::string> names;
        for (const DirEntry& entry : nfs_->readdirAll(dirHandle, 512, &status))
            if (entry.name != "." && entry.name != "..") names.insert(entry.name);
        EXPECT_EQ(status, NFS_OK_STATUS) << "readdir " << dir;
        EXPECT_EQ(names, childrenOf(dir)) << "readdir " << dir;
        return "readdir " + dir;
    }

    // Looks up the handles of a moved directory and everything below it.
    void relookup(const std::string& dir) {
        // The parent's handle must already be current. The caller supplies the moved directory,
        // whose parent was not moved, and each recursion sets a directory's handle before looking
        // up its children.
        model_.handles[dir] = lookupOk(model_.handles[parentOf(dir)], leafOf(dir));
        for (const std::string& name : childrenOf(dir)) {
            const std::string path = joined(dir, name);
            if (model_.dirs.count(path) != 0) {
                relookup(path);
            } else {
                model_.handles[path] = lookupOk(model_.handles[dir], name);
            }
        }
    }

    // Seeded in the test body before the first step.
    std::mt19937 random_;
    Model model_;
};

TEST_F(NfsRandomTest, RandomChangesKeepServerModelAndDiskInStep) {
    const uint32_t seed = seedOfRun();
    std::cout << "ZARVO_RANDOM_SEED=" << seed << std::endl;
    RecordProperty("seed", static_cast<int>(seed));
    random_.seed(seed);
    // One export named "data" that starts empty; mounting it gives the root handle for the model.
    serve({{"data", ""}});
    model_.handles[""] = mount("data");

    std::vector<Handle> stale;
    for (int i = 0; i < kSteps; ++i) {
        // The trace is set after step() returns, so it labels the checks below but not failures
        // inside step() itself.
        const std::string what = step(&stale);
        SCOPED_TRACE("step " + std::to_string(i) + ": " + what);
        // Every handle the model holds still names what the model says; every handle of
        // something gone is stale.
        for (const Handle& old : stale)
            EXPECT_EQ(nfs_->getattr(old).status, NFSERR_STALE) << "after " << what;
        // Cleared so that each stale handle is checked only after the step that made it stale.
        stale.clear();
        // Sizes of all files are checked on steps 0, 10, 20 and so on, and after every rename,
        // since renames rewrite the most model entries.
        if (i % 10 == 0 || what.rfind("rename", 0) == 0) {
            for (const auto& [file, content] : model_.files) {
                Reply attributes = nfs_->getattr(model_.handles[file]);
                EXPECT_EQ(attributes.status, NFS_OK_STATUS) << file << " after " << what;
                EXPECT_EQ(attributes.attributes.size, content.size()) << file << " after " << what;
            }
        }
        // HasFailure covers every failure so far in this test. Stopping here keeps later steps
        // from piling errors onto a model that has already drifted, and prints the seed to replay.
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "stopped at step " << i << " (" << what << "), seed " << seed;
            return;
        }
    }

    // The disk holds exactly the model, and every file reads back as the model says.
    std::set<std::string> diskDirs = {""};
    std::map<std::string, std::string> diskFiles;
    // Paths relative to the export root become model keys. They match as long as the host
    // separator is "/".
    for (const auto& item : fs::recursive_directory_iterator(hostPath("data"))) {
        const std::string name = fs::relative(item.path(), hostPath("data")).string();
        if (item.is_directory()) {
            diskDirs.insert(name);
        } else {
            std::vector<uint8_t> bytes = readHostFile("data/" + name);
            diskFiles[name] = std::string(bytes.begin(), bytes.end());
        }
    }
    EXPECT_EQ(diskDirs, model_.dirs);
    EXPECT_EQ(diskFiles.size(), model_.files.size());
    for (const auto& [file, content] : model_.files) {
        EXPECT_EQ(diskFiles[file] == content, true) << "disk content of " << file;
        EXPECT_EQ(contentOf(model_.handles[file]) == content, true) << "read of " << file;
    }
}

}  // namespace
