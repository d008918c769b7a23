// The POSIX service manager against a temporary service database: the error codes of every
// operation short of running a real service (the end-to-end tests start nfs.exe through it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "platform/service_control.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

constexpr char kDependencies[] = "ZarvoNFS Portmapper\0";  // the literal adds the second NUL

// Each test gets its own service database under the temporary directory, named by
// ZARVO_SERVICE_DB, and a manager handle opened with create rights; TearDown closes the handle and
// deletes the directory, so no service outlives its test.
class ServiceManager : public ::testing::Test {
protected:
    void SetUp() override {
        // The random seed and the test name make the directory differ for each test of a run, so
        // one test's services never appear in another's database.
        database_ =
            fs::temp_directory_path() /
            ("zarvo-scm-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run with the same seed and test name, so the database
        // starts empty; OpeningTheManager relies on the db directory being made by the open below.
        fs::remove_all(database_);
        // Set before the first open so that open uses this test's database; the 1 replaces any
        // value already in the environment.
        setenv("ZARVO_SERVICE_DB", (database_ / "db").c_str(), 1);
        manager_ = openServiceManager(nullptr, nullptr, kManagerCreateService);
        // A failed open leaves manager_ null and skips the test body; lastError() is printed to
        // show why.
        ASSERT_NE(manager_, nullptr) << lastError();
    }
    void TearDown() override {
        // TearDown also runs when SetUp's assertion failed, so manager_ may be null here.
        if (manager_ != nullptr) closeServiceHandle(manager_);
        // Unset so later tests in the same process see no database path from this one.
        unsetenv("ZARVO_SERVICE_DB");
        fs::remove_all(database_);
    }

    // Passes name as both service name and display name. The access mask always includes
    // query-status and delete rights, so every handle this returns can be queried and deleted by
    // the tests; the service is always own-process with normal error control. Program paths are
    // written with backslashes throughout the file.
    ServiceHandle create(const char* name, const char* program = "\\bin\\true",
                         const char* dependencies = nullptr, const char* account = nullptr,
                         const char* password = nullptr, uint32_t startType = kStartAutomatic) {
        return createService(manager_, name, name, 0xF5 | kServiceQueryStatus | kServiceDelete,
                             kServiceOwnProcess, startType, kErrorControlNormal, program, nullptr,
                             nullptr, dependencies, account, password);
    }

    // Every byte of every file of the database.
    std::string databaseText() const {
        // Concatenates the files in directory-iteration order; callers only search for substrings,
        // so the order does not matter.
        std::string text;
        for (auto& entry : fs::recursive_directory_iterator(database_)) {
            // Directories are skipped here, but the recursive iterator still descends into them.
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream buffer;
            buffer << in.rdbuf();
            text += buffer.str();
        }
        return text;
    }

    fs::path database_;
    ServiceHandle manager_ = nullptr;
};

TEST_F(ServiceManager, OpeningTheManager) {
    // The directory exists because SetUp's open created it; the test never makes it.
    EXPECT_TRUE(fs::is_directory(database_ / "db")) << "made on first use";
    // Only the local machine, given as null, is accepted; a remote host name is refused as an
    // invalid parameter.
    EXPECT_EQ(openServiceManager("otherhost", nullptr, kManagerConnect), nullptr);
    EXPECT_EQ(lastError(), kErrorInvalidParameter);
    // Of the database names tried, null and ServicesActive open; an unknown name reports that the
    // database does not exist.
    EXPECT_EQ(openServiceManager(nullptr, "NoSuchDatabase", kManagerConnect), nullptr);
    EXPECT_EQ(lastError(), kErrorDatabaseDoesNotExist);
    ServiceHandle active = openServiceManager(nullptr, "ServicesActive", kManagerConnect);
    EXPECT_NE(active, nullptr);
    EXPECT_TRUE(closeServiceHandle(active));
    // Closing null fails with invalid handle, the same code later tests expect for a handle of the
    // wrong kind.
    EXPECT_FALSE(closeServiceHandle(nullptr));
    EXPECT_EQ(lastError(), kErrorInvalidHandle);

    // A connect-only manager cannot create.
    ServiceHandle reader = openServiceManager(nullptr, nullptr, kManagerConnect);
    ASSERT_NE(reader, nullptr);
    // The refusal comes from this handle's connect-only rights: the fixture's create helper,
    // working through a manager opened with kManagerCreateService, succeeds.
    EXPECT_EQ(createService(reader, "x", "x", 0, kServiceOwnProcess, kStartAutomatic, 1,
                            "\\bin\\true", nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(lastError(), kErrorAccessDenied);
    closeServiceHandle(reader);
}

TEST_F(ServiceManager, CreateOpenDeleteAndTheirErrors) {
    // This handle stays open through the delete further down, which is how the test reaches the
    // marked-for-delete errors.
    ServiceHandle service = create("ZarvoNFS Server", "\\bin\\true", kDependencies);
    ASSERT_NE(service, nullptr) << lastError();
    // A second create of an existing name fails and returns null.
    EXPECT_EQ(create("ZarvoNFS Server"), nullptr);
    EXPECT_EQ(lastError(), kErrorServiceExists);
    // Name comparison ignores case, both here and in openService below.
    EXPECT_EQ(create("zarvonfs SERVER"), nullptr) << "names do not differ by case";
    EXPECT_EQ(lastError(), kErrorServiceExists);

    // Empty names and names with either kind of slash are refused by create and open alike; open
    // reports invalid name rather than does-not-exist, so the name is checked before any look-up.
    for (const char* bad : {"", "a/b", "a\\b"}) {
        EXPECT_EQ(create(bad), nullptr) << bad;
        EXPECT_EQ(lastError(), kErrorInvalidName) << bad;
        EXPECT_EQ(openService(manager_, bad, kServiceStart), nullptr) << bad;
        EXPECT_EQ(lastError(), kErrorInvalidName) << bad;
    }
    // A name of 257 characters is too long.
    EXPECT_EQ(create(std::string(257, 'n').c_str()), nullptr);
    EXPECT_EQ(lastError(), kErrorInvalidName);
    // 9 is passed as the start type and is not one the manager accepts.
    EXPECT_EQ(create("bad type", "\\bin\\true", nullptr, nullptr, nullptr, 9), nullptr);
    EXPECT_EQ(lastError(), kErrorInvalidParameter);
    // An empty program path is a parameter error, not a name error.
    EXPECT_EQ(create("no program", ""), nullptr);
    EXPECT_EQ(lastError(), kErrorInvalidParameter);

    // kStandardRights covers what deleteService needs, since this handle deletes the service
    // below.
    ServiceHandle opened = openService(manager_, "zarvonfs server", kStandardRights);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(openService(manager_, "Other Service", kServiceStart), nullptr);
    EXPECT_EQ(lastError(), kErrorServiceDoesNotExist);
    EXPECT_EQ(openService(service, "ZarvoNFS Server", kServiceStart), nullptr)
        << "a service handle is no manager";
    EXPECT_EQ(lastError(), kErrorInvalidHandle);
    // deleteService checks the kind of handle first, so a manager handle fails with invalid handle
    // rather than access denied.
    EXPECT_FALSE(deleteService(manager_)) << "a manager handle is no service";
    EXPECT_EQ(lastError(), kErrorInvalidHandle);

    // A handle opened with stop rights only is denied both delete and start, so rights are checked
    // per handle and not per service.
    ServiceHandle stopOnly = openService(manager_, "ZarvoNFS Server", kServiceStop);
    EXPECT_FALSE(deleteService(stopOnly));
    EXPECT_EQ(lastError(), kErrorAccessDenied);
    EXPECT_FALSE(startService(stopOnly, 0, nullptr));
    EXPECT_EQ(lastError(), kErrorAccessDenied);
    closeServiceHandle(stopOnly);

    // Deleting marks the service: handles already open keep working but report marked-for-delete,
    // and openService by name no longer finds it although two handles are still open.
    EXPECT_TRUE(deleteService(opened)) << lastError();
    EXPECT_FALSE(deleteService(service));
    EXPECT_EQ(lastError(), kErrorServiceMarkedForDelete);
    EXPECT_FALSE(startService(service, 0, nullptr));
    EXPECT_EQ(lastError(), kErrorServiceMarkedForDelete);
    EXPECT_EQ(openService(manager_, "ZarvoNFS Server", kServiceStart), nullptr);
    EXPECT_EQ(lastError(), kErrorServiceDoesNotExist);
    closeServiceHandle(opened);
    closeServiceHandle(service);

    // The name is free again.
    ServiceHandle again = create("ZarvoNFS Server");
    // Once both handles are closed the same name can be created again.
    EXPECT_NE(again, nullptr) << lastError();
    closeServiceHandle(again);
}

TEST_F(ServiceManager, AccountsAreLocalUsersAndPasswordsAreNeverStored) {
    // ".\\root" names the local user root; create accepts the password.
    ServiceHandle local = create("local", "\\bin\\true", nullptr, ".\\root", "S3cret-Pass-Word");
    ASSERT_NE(local, nullptr) << lastError();
    closeServiceHandle(local);
    // Every byte of every database file is searched, so the password must not be written anywhere,
    // not only in this service's own entry.
    EXPECT_EQ(databaseText().find("S3cret-Pass-Word"), std::string::npos);
    // The account is kept as an account= line with the name exactly as given.
    EXPECT_NE(databaseText().find("account=.\\root"), std::string::npos);

    // Refused alike: an unknown local user, another domain, a bare name without the ".\\" prefix
    // (root itself exists, as the first create shows) and the prefix with no user.
    for (const char* account : {".\\no-such-user-zarvo", "otherdomain\\root", "root", ".\\"}) {
        EXPECT_EQ(create("invalid account", "\\bin\\true", nullptr, account, "pw"), nullptr)
            << account;
        EXPECT_EQ(lastError(), kErrorInvalidServiceAccount) << account;
    }
}

TEST_F(ServiceManager, StartRefusalsAndAStoppedService) {
    // Rows run in order and the services they create stay in the database for the whole test, so
    // "failed dependency" depends on the service made by the first row.
    struct Case {
        const char* name;
        const char* program;
        const char* dependencies;
        uint32_t startType;
        uint32_t error;
    } cases[] = {
        {"missing program", "\\no\\such\\program.exe", nullptr, kStartAutomatic,
         kErrorPathNotFound},
        {"disabled", "\\bin\\true", nullptr, kStartDisabled, kErrorServiceDisabled},
        {"missing dependency", "\\bin\\true", "No Such Service\0", kStartAutomatic,
         kErrorServiceDependencyDeleted},
        // The dependency exists but cannot start: its program is missing.
        {"failed dependency", "\\bin\\true", "missing program\0", kStartAutomatic,
         kErrorServiceDependencyFail},
        // The port mapper answers; the program runs but never connects back.
        {"never connects", "\\bin\\true", kDependencies, kStartAutomatic,
         kErrorServiceRequestTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHandle service =
            create(c.name, c.program, c.dependencies, nullptr, nullptr, c.startType);
        ASSERT_NE(service, nullptr) << lastError();
        // Each row's start fails with its own error, and none leaves the service running.
        EXPECT_FALSE(startService(service, 0, nullptr));
        EXPECT_EQ(lastError(), c.error);

        // A failed start leaves the service stopped with no process; processId starts at 99 so
        // that a query leaving it untouched would show.
        ServiceStatus status{};
        EXPECT_TRUE(queryServiceStatus(service, &status));
        EXPECT_EQ(status.currentState, kStateStopped);
        uint32_t processId = 99;
        EXPECT_TRUE(queryServiceProcessId(service, &processId));
        EXPECT_EQ(processId, 0u);
        // Stopping a stopped service fails with not-active, while control code 77, which the
        // manager does not accept, fails with invalid control even on a stopped service.
        EXPECT_FALSE(controlService(service, kControlStop, &status));
        EXPECT_EQ(lastError(), kErrorServiceNotActive);
        EXPECT_FALSE(controlService(service, 77, &status));
        EXPECT_EQ(lastError(), kErrorInvalidServiceControl);
        closeServiceHandle(service);
    }
}

}  // namespace
