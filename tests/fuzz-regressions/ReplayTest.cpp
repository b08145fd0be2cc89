/*
 * Replays every stored input of each fuzz target through that target's entry point, so saved seeds
 * and kept crash inputs run as ordinary gtest cases. The suite is parameterised over Targets. Each
 * case lists one per-target directory under VORNIQUE_FUZZ_DIR and feeds each file's bytes to Run
 * in sorted order. While a case runs, the fuzz failure handler is swapped for RecordFailure, which
 * raises a gtest failure tagged with the file held in g_current. TearDown puts the previous
 * handler back.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FuzzHarness.h"
#include "TestEnv.h"

namespace vornique {
namespace {

namespace fs = std::filesystem;

// Name doubles as the corpus subdirectory name and as the gtest parameter name.
struct CTarget {
    const char* Name;
    int (*Run)(const std::uint8_t*, std::size_t);
};

// Test listings name the target, not the bytes of the struct.
void PrintTo(const CTarget& target, std::ostream* out) { *out << target.Name; }

// Each name must be usable as a gtest test name, since the generator below returns it unchanged.
const CTarget Targets[] = {
    {"request_envelope", fuzz::FuzzRequestEnvelope},
    {"request_body", fuzz::FuzzRequestBody},
    {"login_answer", fuzz::FuzzLoginAnswer},
    {"host_answer", fuzz::FuzzHostAnswer},
    {"param_record", fuzz::FuzzParamRecord},
    {"lanes_file", fuzz::FuzzLanesFile},
    {"hex", fuzz::FuzzHex},
    {"key_blob", fuzz::FuzzKeyBlob},
};

// Returns an empty list when the directory is missing, because the error_code overload yields an
// end iterator instead of throwing.
std::vector<fs::path> FilesIn(const fs::path& directory) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
        // Names starting with '.' are skipped, so hidden files in the corpus are not replayed.
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') files.push_back(entry.path());
    }
    // Sorting makes the replay order, and so the first failing file, the same on every run.
    std::sort(files.begin(), files.end());
    return files;
}

// RecordFailure is a bare function pointer with no context, so the file being replayed reaches it
// through this global.
std::string g_current;

void RecordFailure(const char* message) { ADD_FAILURE() << g_current << ": " << message; }

class FuzzReplayTest : public test::InTempDir, public ::testing::WithParamInterface<CTarget> {
protected:
    void SetUp() override { m_previous = fuzz::SetFailureHandler(RecordFailure); }
    void TearDown() override { (void)fuzz::SetFailureHandler(m_previous); }

    void Replay(const std::vector<fs::path>& files) {
        for (const fs::path& file : files) {
            std::ifstream in(file, std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Only badbit is checked; reaching end of file is the expected way for the read to
            // stop. An empty file still runs with zero bytes.
            ASSERT_FALSE(in.bad()) << file;
            g_current = file.string();
            // Run's return value is ignored; a failure shows up only through the handler or a
            // crash.
            GetParam().Run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        }
    }

private:
    fuzz::FailureHandler m_previous = nullptr;
};

TEST_P(FuzzReplayTest, SeedsPass) {
    const auto seeds = FilesIn(fs::path(VORNIQUE_FUZZ_DIR) / "corpus" / GetParam().Name);
    EXPECT_FALSE(seeds.empty()) << "no seeds for " << GetParam().Name;
    Replay(seeds);
}

// No file here is not an error, unlike the seed directory.
TEST_P(FuzzReplayTest, KeptInputsPass) {
    Replay(FilesIn(fs::path(VORNIQUE_FUZZ_DIR) / "regressions" / GetParam().Name));
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, ::testing::ValuesIn(Targets),
                         [](const ::testing::TestParamInfo<CTarget>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace vornique
