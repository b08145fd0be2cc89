// The lanes file and the lane identifier list: reading "LanesInfo.dat",
// writing it back, splitting "LANE IDS" and filling the lane rows.

#include <fstream>
#include <string>
#include <vector>

#include "FuzzHarness.h"
#include "FuzzSupport.h"
#include "config/CLanesFile.h"
#include "config/CMerchantParamStore.h"
#include "platform/ControlChars.h"

namespace vornique::fuzz {
namespace {

// Built once, on the first call, as a function-local static under the scratch directory. A failure
// of create_directories is swallowed through ec and shows up later as a WriteFile failure.
const std::filesystem::path& LanesDirectory() {
    static const std::filesystem::path directory = [] {
        std::filesystem::path made = ScratchDirectory() / "lanes";
        std::error_code ec;
        std::filesystem::create_directories(made, ec);
        return made;
    }();
    return directory;
}

// Truncation drops any earlier input's file, so Load sees only this input's content. The result is
// false when the open or the write failed.
bool WriteFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

// An empty value must give the no-ids message, and any other message must be the bad-ids one; both
// leave ids empty. On success the ids, joined with '$', rebuild the value, with one trailing '$'
// allowed: "A$B$" gives {"A","B"}, which joins to "A$B", and adding "$" matches.
void CheckLaneIds(const std::string& laneIds, const std::vector<std::string>& ids, const std::string& message) {
    if (laneIds.empty()) {
        FUZZ_EXPECT(message == LaneMsgNoLaneIds && ids.empty());
        return;
    }
    if (!message.empty()) {
        FUZZ_EXPECT(message == LaneMsgBadLaneIds && ids.empty());
        return;
    }
    std::string joined;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        FUZZ_EXPECT(!ids[i].empty() && ids[i].size() <= MaxLaneIdLength);
        FUZZ_EXPECT(ids[i].find('$') == std::string::npos);
        if (i > 0) joined += '$';
        joined += ids[i];
    }
    FUZZ_EXPECT(laneIds == joined || laneIds == joined + "$");
}

}  // namespace

// Input: one byte n, then n bytes of "LANE IDS" value, then the file.
int FuzzLanesFile(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The length byte is capped at what remains: with size 5 and data[0] 200, idsLength is 4 and
    // content is empty.
    const std::size_t idsLength = std::min<std::size_t>(data[0], size - 1);
    const std::string laneIds = ToText(data + 1, idsLength);
    const std::string content = ToText(data + 1 + idsLength, size - 1 - idsLength);

    std::vector<std::string> ids;
    CheckLaneIds(laneIds, ids, SplitLaneIds(laneIds, ids));

    const std::filesystem::path& directory = LanesDirectory();
    // A file that cannot be written ends this input early, since Load would then read stale or
    // absent data.
    if (!WriteFile(directory / LanesFileName, content)) return 0;
    const CLanesFile file(directory.string());
    CLaneDescriptions map;
    FUZZ_EXPECT(file.Load(map));
    for (const auto& [id, description] : map) {
        FUZZ_EXPECT(id.find(FS) == std::string::npos && id.find('\n') == std::string::npos);
        FUZZ_EXPECT(description.find('\n') == std::string::npos);
        // Every entry comes from one line of the file.
        FUZZ_EXPECT(content.find(id + FS + description) != std::string::npos);
    }

    // What Save writes, Load reads back unchanged.
    if (file.Save(map)) {
        CLaneDescriptions back;
        FUZZ_EXPECT(file.Load(back));
        FUZZ_EXPECT(back == map);
    }

    CMerchantParamSet params;
    // Only a value the parameter set accepts reaches FillLaneRows, whose message must equal that
    // of splitting the same text directly.
    if (params.SetValue(ParamLaneIds, laneIds)) {
        std::vector<CLaneRow> rows;
        const std::string message = file.FillLaneRows(params, rows);
        std::vector<std::string> expected;
        FUZZ_EXPECT(message == SplitLaneIds(laneIds, expected));
        if (message.empty()) {
            FUZZ_EXPECT(rows.size() == expected.size());
            for (std::size_t i = 0; i < rows.size() && i < expected.size(); ++i) {
                FUZZ_EXPECT(rows[i].Id == expected[i]);
                const auto it = map.find(rows[i].Id);
                // A row whose id is not in the loaded map gets an empty description.
                FUZZ_EXPECT(rows[i].Description == (it == map.end() ? std::string() : it->second));
            }
        }
    }

    if (!map.empty()) {
        const auto& [id, description] = *map.begin();
        // Only the first entry in map order is tried; an accepted edit implies a non-empty id
        // within MaxLaneIdLength.
        const std::string refusal = CheckLaneEdit(id, description);
        if (refusal.empty()) FUZZ_EXPECT(!id.empty() && id.size() <= MaxLaneIdLength);
    }
    return 0;
}

}  // namespace vornique::fuzz
