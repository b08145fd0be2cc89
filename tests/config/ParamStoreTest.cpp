/*
 * Checks the persistent store of the merchant parameter set. CMerchantParamStore keeps the set in
 * use in memory and writes its record to MerchantParams.dat in a given directory, as the record
 * text plus LF with mode 0600. At start, Load falls back to defaults and writes them when the
 * record is missing, empty or of another version. A record that cannot be read or does not parse
 * is left in place, and RecordUnreadable flags it. Reload and a failed SetParams keep the set in
 * use, and the tests that act as other users run only as root.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigTestSupport.h"
#include "TestEnv.h"
#include "config/CMerchantParamStore.h"

namespace vornique {
namespace {

namespace fs = std::filesystem;

class ParamStoreTest : public test::InTempDir {
protected:
    // A default set with one value changed. If the value is refused, EXPECT_TRUE flags it, but the
    // set is still returned.
    static CMerchantParamSet SetWith(int index, const std::string& value) {
        CMerchantParamSet set;
        EXPECT_TRUE(set.SetValue(index, value));
        return set;
    }

    std::string RecordPath() const { return (dir.Path() / "MerchantParams.dat").string(); }

    // Names of every entry in the directory, used to prove that a store leaves no temporary file
    // beside the record.
    std::vector<std::string> DirectoryEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.Path())) names.push_back(entry.path().filename().string());
        return names;
    }

    // Captures config log lines for the whole test and is constructed before store.
    test::CapturedConfigLog log;
    CMerchantParamStore store{dir.Path().string()};
};

TEST_F(ParamStoreTest, SetParamsPersistsAnOwnerOnlyRecordThatTheNextStartLoads) {
    const CMerchantParamSet set = SetWith(ParamAssignedBin, "601234");
    // SetParams makes the set the one in use and writes its record plus LF. A second store on the
    // same directory then loads the same values, and no other file remains.
    ASSERT_TRUE(store.SetParams(set));
    EXPECT_TRUE(store.GetParams().IsSameSet(set));
    EXPECT_EQ(test::ReadFile(RecordPath()), set.ToText() + "\n");

    struct stat info {};
    ASSERT_EQ(stat(RecordPath().c_str(), &info), 0);
    // Only the owner's read and write bits are set on the record, which holds the password.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    CMerchantParamStore next(dir.Path().string());
    next.Load();
    EXPECT_TRUE(next.GetParams().IsSameSet(set));
    EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"MerchantParams.dat"});
}

TEST_F(ParamStoreTest, GetParamsHandsOutACopy) {
    // GetParams returns by value, so changing the copy leaves the store's GoToTray at its default
    // N.
    CMerchantParamSet copy = store.GetParams();
    ASSERT_TRUE(copy.SetValue(ParamGoToTray, "Y"));
    EXPECT_EQ(store.GetParams().GetValue(ParamGoToTray), "N");
}

TEST_F(ParamStoreTest, SemicolonInAValueIsRefusedNamingTheParameter) {
    const CMerchantParamSet before = SetWith(ParamAssignedBin, "601234");
    ASSERT_TRUE(store.SetParams(before));
    const std::string recordBefore = test::ReadFile(RecordPath());

    struct Case {
        int Index;
        std::string Value;
        std::string Named;
    };
    // A ';' inside a value would shift the record's fields, so SetParams refuses it with
    // ParamErrorDelimiter and names the parameter and index. Neither the set in use nor the file
    // changes.
    for (const Case& c : {Case{ParamPassword, "pa;ss", "ZELT CLIENT/SERVER PASSWORD (5)"},
                          Case{ParamLaneIds, "01;02", "LANE IDS (10)"}}) {
        CParamError error;
        EXPECT_FALSE(store.SetParams(SetWith(c.Index, c.Value), &error));
        EXPECT_EQ(error.Number, ParamErrorDelimiter);
        EXPECT_NE(error.Text.find(c.Named), std::string::npos) << error.Text;
        EXPECT_TRUE(store.GetParams().IsSameSet(before));
        EXPECT_EQ(test::ReadFile(RecordPath()), recordBefore);
    }
}

TEST_F(ParamStoreTest, FailedWriteKeepsTheOldRecordAndTheCurrentSet) {
    const CMerchantParamSet before = SetWith(ParamAssignedBin, "601234");
    ASSERT_TRUE(store.SetParams(before));
    const std::string recordBefore = test::ReadFile(RecordPath());

    CParamError error;
    bool stored = true;
    {
        // The 8-byte limit is smaller than any record, so the write fails while the block lasts.
        // The old file and set stay, no temporary file remains, and a new store still loads the
        // old values.
        test::ScopedFileSizeLimit diskFull(8);
        stored = store.SetParams(SetWith(ParamAssignedBin, "999999"), &error);
    }
    EXPECT_FALSE(stored);
    EXPECT_EQ(error.Number, ParamErrorNotSaved);
    EXPECT_EQ(test::ReadFile(RecordPath()), recordBefore);
    EXPECT_TRUE(store.GetParams().IsSameSet(before));
    EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"MerchantParams.dat"}) << "temporary file left behind";

    CMerchantParamStore next(dir.Path().string());
    next.Load();
    EXPECT_TRUE(next.GetParams().IsSameSet(before));
}

TEST_F(ParamStoreTest, MissingDirectoryRefusesToStore) {
    // A store on a directory that does not exist cannot write, so it refuses with
    // ParamErrorNotSaved and keeps the default set.
    CMerchantParamStore elsewhere((dir.Path() / "absent").string());
    CParamError error;
    EXPECT_FALSE(elsewhere.SetParams(SetWith(ParamAssignedBin, "601234"), &error));
    EXPECT_EQ(error.Number, ParamErrorNotSaved);
    EXPECT_TRUE(elsewhere.GetParams().IsSameSet(CMerchantParamSet()));
}

TEST_F(ParamStoreTest, LoadFallsBackToDefaultsAndPersistsThem) {
    struct Case {
        const char* Label;
        std::string Content;
    };
    // Content that Load treats as absent: an empty file, another version, and an empty version
    // field. For each, Load replaces both the set in use and the file with the defaults.
    const std::vector<Case> cases = {
        {"empty file", ""},
        {"other version", "2;10;601234;0;0;N;;N;N;1;00;0;\n"},
        {"no version", ";10;601234;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        test::WriteFile(RecordPath(), c.Content);
        CMerchantParamStore loading(dir.Path().string());
        ASSERT_TRUE(loading.SetParams(SetWith(ParamGoToTray, "Y")));  // something other than the defaults
        // SetParams has just rewritten the file, so the bad content is written again before Load.
        test::WriteFile(RecordPath(), c.Content);
        loading.Load();
        EXPECT_TRUE(loading.GetParams().IsSameSet(CMerchantParamSet()));
        EXPECT_EQ(test::ReadFile(RecordPath()), CMerchantParamSet().ToText() + "\n");
    }
    fs::remove(RecordPath());
    // With no file at all, Load writes the default record.
    CMerchantParamStore fresh(dir.Path().string());
    fresh.Load();
    EXPECT_EQ(test::ReadFile(RecordPath()), CMerchantParamSet().ToText() + "\n");
}

// A record that exists but cannot be read, or does not parse, is the
// operator's all the same: a start or a reload leaves it as it is and says why.
TEST_F(ParamStoreTest, UnreadableRecordIsNeverReplaced) {
    using Status = CMerchantParamStore::RecordStatus;
    struct Case {
        const char* Label;
        std::function<void(const std::string& path)> Spoil;
        const char* Why;
        Status Read = Status::Unreadable;
    };
    // About 100 KiB of blanks after a valid record; the store reads it as too large rather than
    // parsing it.
    const std::string tooLarge = "1;10;601234;0;0;N;;N;N;1;00;0;" + std::string(100 * 1024, ' ');
    std::vector<Case> cases = {
        {"far larger than any record", [&](const std::string& path) { test::WriteFile(path, tooLarge); },
         "File too large", Status::Unreadable},
        {"a directory in its place", [](const std::string& path) { fs::create_directory(path); },
         "Is a directory", Status::Unreadable},
        // FromText would take these with defaults in place of what is missing.
        {"truncated", [](const std::string& path) { test::WriteFile(path, "1;10;60064"); },
         "does not parse: the record holds 2 values; 11 expected", Status::Malformed},
        {"a value its rule refuses",
         [](const std::string& path) { test::WriteFile(path, "1;10;60123;42;0;N;;N;N;1;00;0;\n"); },
         "does not parse: ASSIGNED BIN (1)", Status::Malformed},
    };
    // Root reads any file, so the mode alone makes a record unreadable only
    // for other users.
    if (::geteuid() != 0) {
        cases.push_back({"no read permission",
                         [](const std::string& path) {
                             test::WriteFile(path, "1;10;601234;0;0;N;;N;N;1;00;0;\n");
                             ::chmod(path.c_str(), 0);
                         },
                         "Permission denied", Status::Unreadable});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        // remove_all because an earlier case may have left a directory at the record's path.
        fs::remove_all(RecordPath());
        // Each case starts a store with BIN 654321 in use and a good record, then replaces the
        // record with the spoiled form to see what Reload and a fresh Load do.
        CMerchantParamStore running(dir.Path().string());
        const CMerchantParamSet inUse = SetWith(ParamAssignedBin, "654321");
        ASSERT_TRUE(running.SetParams(inUse));
        fs::remove(RecordPath());
        c.Spoil(RecordPath());
        const bool isFile = fs::is_regular_file(RecordPath());
        // The spoiled content is kept so the test can check afterwards that neither Reload nor
        // Load rewrote it.
        const std::string before = isFile ? test::ReadFile(RecordPath()) : "";

        test::CapturedConfigLog reloadLog;
        // Reload reports Unreadable or Malformed, keeps the set in use, leaves RecordUnreadable
        // false, and puts the cause in its last log entry.
        EXPECT_EQ(running.Reload(), c.Read);
        EXPECT_TRUE(running.GetParams().IsSameSet(inUse)) << "the set in use is kept";
        EXPECT_FALSE(running.RecordUnreadable()) << "a reload keeps serving";
        ASSERT_FALSE(reloadLog.Entries().empty());
        EXPECT_NE(reloadLog.Entries().back().find(c.Why), std::string::npos) << reloadLog.Entries().back();

        test::CapturedConfigLog startLog;
        CMerchantParamStore starting(dir.Path().string());
        // A fresh Load of the same path runs on defaults instead, sets RecordUnreadable, and puts
        // the cause in its first log entry.
        starting.Load();
        EXPECT_TRUE(starting.RecordUnreadable());
        EXPECT_TRUE(starting.GetParams().IsSameSet(CMerchantParamSet()));
        ASSERT_FALSE(startLog.Entries().empty());
        EXPECT_NE(startLog.Entries().front().find(c.Why), std::string::npos) << startLog.Entries().front();

        if (isFile) {
            EXPECT_EQ(test::ReadFile(RecordPath()), before) << "record changed";
        } else {
            EXPECT_TRUE(fs::is_directory(RecordPath()));
        }
        EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"MerchantParams.dat"});

        // Storing a set on purpose is the operator's way out.
        if (isFile) {
            // Over a regular file an explicit SetParams succeeds and clears RecordUnreadable. When
            // a directory stands at the path, no store is tried.
            ASSERT_TRUE(starting.SetParams(inUse));
            EXPECT_FALSE(starting.RecordUnreadable());
        }
    }
}

TEST_F(ParamStoreTest, ReloadTakesOnlyARecordThatReads) {
    const CMerchantParamSet inUse = SetWith(ParamAssignedBin, "654321");
    // Reload on a missing, empty or other-version record reports which one it found and keeps the
    // set in use. Unlike Load, it writes no defaults; only a record that reads in full replaces
    // the set.
    ASSERT_TRUE(store.SetParams(inUse));
    struct Case {
        const char* Label;
        std::optional<std::string> Content;  // none: no file
        CMerchantParamStore::RecordStatus Status;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, CMerchantParamStore::RecordStatus::Missing},
        {"empty", std::string(), CMerchantParamStore::RecordStatus::Empty},
        {"other version", std::string("2;10;111111;"), CMerchantParamStore::RecordStatus::WrongVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        fs::remove(RecordPath());
        if (c.Content) test::WriteFile(RecordPath(), *c.Content);
        EXPECT_EQ(store.Reload(), c.Status);
        EXPECT_TRUE(store.GetParams().IsSameSet(inUse));
        if (c.Content) {
            EXPECT_EQ(test::ReadFile(RecordPath()), *c.Content);
        } else {
            EXPECT_FALSE(fs::exists(RecordPath()));
        }
    }
    const CMerchantParamSet next = SetWith(ParamAssignedBin, "111111");
    test::WriteFile(RecordPath(), next.ToText() + "\n");
    EXPECT_EQ(store.Reload(), CMerchantParamStore::RecordStatus::Loaded);
    EXPECT_TRUE(store.GetParams().IsSameSet(next));
}

// A tool run with sudo must not leave a record the server's user cannot read.
TEST_F(ParamStoreTest, StoringKeepsTheOwnerOfTheRecordOrItsDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a file to another user";
    // The directory is handed to another user and group, and the first record root creates in it
    // takes that owner and group.
    const uid_t serviceUser = 65534;
    const gid_t serviceGroup = 65534;
    ASSERT_EQ(::chown(dir.Path().c_str(), serviceUser, serviceGroup), 0);
    ASSERT_TRUE(store.SetParams(SetWith(ParamAssignedBin, "601234")));
    struct stat info {};
    ASSERT_EQ(::stat(RecordPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, serviceUser) << "first record takes the directory's owner";
    EXPECT_EQ(info.st_gid, serviceGroup);

    // Now the directory is root's again while the record belongs to user 4242. Replacing the
    // record keeps 4242 as its owner and keeps mode 0600.
    ASSERT_EQ(::chown(dir.Path().c_str(), 0, 0), 0);
    const uid_t otherUser = 4242;
    ASSERT_EQ(::chown(RecordPath().c_str(), otherUser, otherUser), 0);
    ASSERT_TRUE(store.SetParams(SetWith(ParamAssignedBin, "602345")));
    ASSERT_EQ(::stat(RecordPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, otherUser) << "a replaced record keeps its owner";
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Runs check in a child process as another user; its result is the exit status.
int RunAsUser(uid_t uid, const std::function<int()>& check) {
    // The child takes uid as both its group and user id and exits 99 if either switch fails;
    // otherwise it exits with check's result. The parent returns 98 when the child did not exit
    // normally.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(99);
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// What a plain "sudo vornique-setup set ..." used to leave: a record of root's
// with mode 0600 that the service's own user cannot read. Its start keeps it.
TEST_F(ParamStoreTest, RecordTheServiceUserCannotReadIsKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    const uid_t serviceUser = 65534;
    // The directory is opened to every user so the child can work in it. Root's store then writes
    // a record that only root can read.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    ASSERT_TRUE(store.SetParams(SetWith(ParamAssignedBin, "601234")));  // root's, 0600
    const std::string before = test::ReadFile(RecordPath());

    const std::string directory = dir.Path().string();
    EXPECT_EQ(RunAsUser(serviceUser,
                        [&] {
                            CMerchantParamStore service(directory);
                            service.Load();
                            if (!service.RecordUnreadable()) return 1;
                            if (service.Reload() != CMerchantParamStore::RecordStatus::Unreadable) return 2;
                            return 0;
                        }),
              0);
    EXPECT_EQ(test::ReadFile(RecordPath()), before);

    // Nor can that user store over it: the record would change hands.
    EXPECT_EQ(RunAsUser(serviceUser,
                        [&] {
                            CMerchantParamStore service(directory);
                            CParamError error;
                            // SetParams as the other user must refuse with a message saying the
                            // record must belong to user 0.
                            if (service.SetParams(SetWith(ParamAssignedBin, "999999"), &error)) return 1;
                            return error.Text.find("must belong to user 0") == std::string::npos ? 2 : 0;
                        }),
              0);
    EXPECT_EQ(test::ReadFile(RecordPath()), before);
}

TEST_F(ParamStoreTest, LoadIgnoresALeftoverTemporaryFile) {
    ASSERT_TRUE(store.SetParams(SetWith(ParamAssignedBin, "601234")));
    // A stray file named after the record plus a ".tmp-" suffix; Load reads only
    // MerchantParams.dat and ignores it.
    test::WriteFile(RecordPath() + ".tmp-Ab12Cd", "1;10;99");
    CMerchantParamStore next(dir.Path().string());
    next.Load();
    EXPECT_EQ(next.GetParams().GetValue(ParamAssignedBin), "601234");
}

TEST_F(ParamStoreTest, LoadLogsTheDumpOnceWithThePasswordMasked) {
    CMerchantParamSet set = SetWith(ParamPassword, "hunter2");
    ASSERT_TRUE(set.SetValue(ParamUsePassword, "Y"));
    ASSERT_TRUE(store.SetParams(set));

    CMerchantParamStore next(dir.Path().string());
    next.Load();
    // Load logs exactly one entry, the dump with the password masked, while the loaded set still
    // holds the real password.
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_EQ(log.Entries()[0], set.DumpText());
    EXPECT_EQ(log.Entries()[0].find("hunter2"), std::string::npos);
    EXPECT_EQ(next.GetParams().GetValue(ParamPassword), "hunter2");
}

TEST_F(ParamStoreTest, EmptyRecordIsReportedAsEmpty) {
    test::WriteFile(RecordPath(), "");
    CMerchantParamSet read;
    // ReadRecord only reports a status. StatusText turns it into text, which for Empty says the
    // record is empty.
    EXPECT_EQ(store.ReadRecord(read), CMerchantParamStore::RecordStatus::Empty);
    EXPECT_NE(store.StatusText(CMerchantParamStore::RecordStatus::Empty).find("is empty"), std::string::npos);
}

TEST_F(ParamStoreTest, ReadRecordChangesNothing) {
    CMerchantParamSet read = SetWith(ParamGoToTray, "Y");
    // On a missing record ReadRecord resets read to defaults and creates no file. On another
    // version it leaves the file as it was.
    EXPECT_EQ(store.ReadRecord(read), CMerchantParamStore::RecordStatus::Missing);
    EXPECT_TRUE(read.IsSameSet(CMerchantParamSet()));
    EXPECT_FALSE(fs::exists(RecordPath()));

    test::WriteFile(RecordPath(), "2;10;");
    EXPECT_EQ(store.ReadRecord(read), CMerchantParamStore::RecordStatus::WrongVersion);
    EXPECT_EQ(test::ReadFile(RecordPath()), "2;10;");
}

TEST_F(ParamStoreTest, ResetParamsStoresTheDefaults) {
    ASSERT_TRUE(store.SetParams(SetWith(ParamGoToTray, "Y")));
    // ResetParams makes the default set the one in use and writes the default record plus LF.
    ASSERT_TRUE(store.ResetParams());
    EXPECT_TRUE(store.GetParams().IsSameSet(CMerchantParamSet()));
    EXPECT_EQ(test::ReadFile(RecordPath()), "1;10;000000;0;0;N;;N;N;1;00;0;\n");
}

TEST_F(ParamStoreTest, ReadersNeverSeeAHalfReplacedSet) {
    // a and b differ in two values, so a torn copy holding one value from each matches neither.
    CMerchantParamSet a = SetWith(ParamAssignedBin, "111111");
    ASSERT_TRUE(a.SetValue(ParamLaneIds, "A"));
    CMerchantParamSet b = SetWith(ParamAssignedBin, "222222");
    ASSERT_TRUE(b.SetValue(ParamLaneIds, "B"));
    ASSERT_TRUE(store.SetParams(a));

    std::vector<std::thread> readers;
    std::vector<int> mixed(2, 0);
    // Two readers copy the set 2000 times each while the main thread alternates SetParams between
    // b and a 20 times. Each reader counts mixed copies in its own slot, so no counter is shared.
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            for (int i = 0; i < 2000; ++i) {
                const CMerchantParamSet copy = store.GetParams();
                if (!copy.IsSameSet(a) && !copy.IsSameSet(b)) ++mixed[r];
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(store.SetParams(i % 2 == 0 ? b : a));
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(mixed[0] + mixed[1], 0);
}

TEST_F(ParamStoreTest, InstanceUsesTheCurrentDirectory) {
    // Instance is a store on the current directory with a bare file name as its record path. Its
    // Load creates the record in the fixture's directory.
    CMerchantParamStore::Instance().Load();
    EXPECT_TRUE(fs::exists(dir.Path() / "MerchantParams.dat"));
    EXPECT_EQ(CMerchantParamStore::Instance().RecordPath(), "MerchantParams.dat");
}

}  // namespace
}  // namespace vornique
