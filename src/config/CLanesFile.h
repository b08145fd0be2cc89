#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/CMerchantParamStore.h"

namespace vornique {

inline constexpr const char* LanesFileName = "LanesInfo.dat";

inline constexpr const char* LaneMsgNoLaneIds = "No LaneId(s) stored.";
inline constexpr const char* LaneMsgBadLaneIds =
    "Lane Id(s) are not formatted correctly -  they should be 1-8 in length.";
inline constexpr const char* LaneMsgSelectItem = "Select the item you wish to Edit.";
inline constexpr const char* LaneMsgDescriptionTooLong = "Description is too long (50 chars max).";
inline constexpr const char* LaneMsgBadLaneId = "Lane IDs must be 1-8 digits.";
// A line break would split the lane's line in the file.
inline constexpr const char* LaneMsgDescriptionLineBreak = "Description may not contain line breaks.";

inline constexpr std::size_t MaxLaneDescriptionLength = 50;
inline constexpr std::size_t MaxLaneIdLength = 8;

// Lane identifier to description; identifiers compare exactly.
using CLaneDescriptions = std::map<std::string, std::string>;

struct CLaneRow {
    std::string Id;
    std::string Description;
    bool operator==(const CLaneRow&) const = default;
};

// The lane identifiers of a "LANE IDS" value in display order. Returns the
// message to show when the list is refused (ids then empty), else "".
[[nodiscard]] std::string SplitLaneIds(const std::string& laneIds, std::vector<std::string>& ids);

// Characters of a UTF-8 text (the bytes that start one); a description's
// limit counts these, not bytes.
[[nodiscard]] std::size_t CharacterCount(std::string_view text);

// The checks of a lane edit, in order; the message to show, or "" when accepted.
[[nodiscard]] std::string CheckLaneEdit(const std::string& id, const std::string& description);

// "LanesInfo.dat": one line per lane, identifier, byte 0x1C, description, CR LF.
class CLanesFile {
public:
    // Bound to the current directory at each access.
    CLanesFile() = default;
    explicit CLanesFile(std::string directory);

    std::string Path() const;

    // Reads the file into map; a missing file is an empty map. Read errors are
    // logged and map keeps what was read before them. Always true.
    bool Load(CLaneDescriptions& map) const;
    // Replaces the file whole; on failure (logged) the old file stays as it was.
    [[nodiscard]] bool Save(const CLaneDescriptions& map) const;

    // Rows of the lane list from parameter 10 of params and the file. Returns
    // the message to show when the lane list is refused (rows untouched), else "".
    [[nodiscard]] std::string FillLaneRows(const CMerchantParamSet& params, std::vector<CLaneRow>& rows) const;

    // Loads the whole file, sets one description and saves it. False when the
    // file could not be read whole (nothing is written then, so no description
    // is lost), when id or description hold a line break, or when saving fails.
    [[nodiscard]] bool SaveLaneDescription(const std::string& id, const std::string& description) const;

private:
    [[nodiscard]] bool LoadChecked(CLaneDescriptions& map) const;

    std::string m_directory;  // empty: the current directory
};

// The lanes file of the current directory.
bool LoadLaneDescriptions(CLaneDescriptions& map);
[[nodiscard]] bool SaveLaneDescriptions(const CLaneDescriptions& map);

}  // namespace vornique
