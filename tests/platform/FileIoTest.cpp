/*
 * Tests the POSIX file helpers. WriteAll pushes a whole buffer through a write function,
 * WriteFileAtomically replaces a file with new content and mode, CUniqueFd owns one descriptor,
 * and SyncDirectory syncs a folder. WriteAll is driven through an injected WriteFunction that
 * follows a scripted list of WriteSteps, so short writes, EINTR and errors happen without a real
 * device. The fixture gives each file test its own mkdtemp directory and removes it afterwards.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileIo.h"

namespace vornique {
namespace {

namespace fs = std::filesystem;

// A write call that follows a script: each step takes at most so many bytes,
// or fails with an errno, or takes none.
struct WriteStep {
    long Result;  // bytes taken (capped by what is offered), 0, or -1
    // Copied into errno only when Result is negative.
    int Error = 0;
};

struct WriteAllCase {
    const char* Name;
    std::vector<WriteStep> Steps;
    // The value WriteAll must return.
    bool Written;
    int Error;            // errno after a failure
    std::string Arrived;  // what reached the file descriptor
};

TEST(WriteAllTest, GoesOnAfterShortWritesAndInterruptsAndReportsTheRest) {
    const std::string data = "0123456789";
    const std::vector<WriteAllCase> cases = {
        {"one write", {{100}}, true, 0, "0123456789"},
        {"short writes", {{3}, {3}, {100}}, true, 0, "0123456789"},
        {"interrupted", {{4}, {-1, EINTR}, {100}}, true, 0, "0123456789"},
        {"no space", {{-1, ENOSPC}}, false, ENOSPC, ""},
        {"error after a part", {{5}, {-1, EIO}}, false, EIO, "01234"},
        {"zero bytes is a full disk", {{2}, {0}}, false, ENOSPC, "01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string arrived;
        std::size_t step = 0;
        const WriteFunction script = [&](int, const char* bytes, std::size_t size) -> long {
            // Calls past the script fail with EBADF. The "zero bytes is a full disk" case expects
            // ENOSPC, which shows that WriteAll makes no further call after a zero return.
            const WriteStep s = step < c.Steps.size() ? c.Steps[step] : WriteStep{-1, EBADF};
            ++step;
            if (s.Result < 0) {
                errno = s.Error;
                return -1;
            }
            // In "short writes" the ten bytes arrive as 3, 3 and then min(4, 100) = 4.
            const auto taken = std::min(size, static_cast<std::size_t>(s.Result));
            arrived.append(bytes, taken);
            return static_cast<long>(taken);
        };
        // Clearing errno keeps a case from passing on a value left by the one before.
        errno = 0;
        // The script ignores its descriptor argument, so -1 never reaches a real write.
        EXPECT_EQ(WriteAll(-1, data, script), c.Written);
        if (!c.Written) {
            EXPECT_EQ(errno, c.Error);
        }
        EXPECT_EQ(arrived, c.Arrived);
    }
}

class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place through pattern.data(), so pattern then holds the
        // directory it created.
        std::string pattern = (fs::temp_directory_path() / "vq-fileio-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(m_dir, ec);
    }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path m_dir;
};

TEST_F(FileIoTest, AtomicWriteReplacesTheWholeFileWithItsMode) {
    const fs::path file = m_dir / "record.dat";
    // The first write creates the file with 0600 and the second asks for 0640. stat then finds
    // 0640, so the mode comes from the call and not from the replaced file. Masking with 0777
    // drops the file-type bits.
    ASSERT_TRUE(WriteFileAtomically(file.string(), "old", 0600));
    ASSERT_TRUE(WriteFileAtomically(file.string(), "new content", 0640));
    EXPECT_EQ(Read(file), "new content");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    // Only the file itself: no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
}

TEST_F(FileIoTest, FailedAtomicWriteKeepsTheOldFileAndSaysWhy) {
    const fs::path file = m_dir / "missing-folder" / "record.dat";
    int error = 0;
    // With no parent folder the write fails, and the errno is handed back through the pointer:
    // ENOENT here.
    EXPECT_FALSE(WriteFileAtomically(file.string(), "x", 0600, &error));
    EXPECT_EQ(error, ENOENT);

    // A directory in the file's place: the rename fails and the temporary file goes.
    const fs::path taken = m_dir / "taken";
    fs::create_directory(taken);
    fs::create_directory(taken / "inside");
    error = 0;
    // taken is a non-empty directory, so it cannot be replaced. Its inside folder surviving and
    // m_dir still holding one entry show that neither the directory nor a temporary file was left
    // changed.
    EXPECT_FALSE(WriteFileAtomically(taken.string(), "x", 0600, &error));
    EXPECT_NE(error, 0);
    EXPECT_TRUE(fs::is_directory(taken / "inside"));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
}

TEST_F(FileIoTest, DescriptorClosesWhenItGoesAndOnceWhenMoved) {
    const fs::path file = m_dir / "f";
    int number = -1;
    {
        CUniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.Valid());
        number = fd.Get();
        CUniqueFd moved(std::move(fd));
        // The moved-from wrapper is invalid, so only moved holds the descriptor; Close returns
        // true on an already closed one.
        EXPECT_FALSE(fd.Valid());
        EXPECT_EQ(moved.Get(), number);
        EXPECT_TRUE(WriteAll(moved.Get(), "abc"));
        EXPECT_TRUE(moved.Close());
        EXPECT_FALSE(moved.Valid());
        EXPECT_TRUE(moved.Close());  // closing again is harmless
    }
    // F_GETFD on the old number fails, so the descriptor is no longer open after the scope.
    EXPECT_EQ(::fcntl(number, F_GETFD), -1);
    EXPECT_EQ(Read(file), "abc");
    EXPECT_TRUE(SyncDirectory(m_dir));
    // A path that does not exist makes SyncDirectory return false.
    EXPECT_FALSE(SyncDirectory(m_dir / "none"));
}

}  // namespace
}  // namespace vornique
