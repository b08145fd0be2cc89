/*
 * Reads and writes the lane description file and checks lane edits. Each line holds a lane id, the
 * FS separator and a description; ParseLines fills a map from those lines. Save rebuilds the whole
 * text from a map and replaces the file through WriteFileAtomically, keeping the old file's mode
 * and owner. LoadChecked reports whether the map holds the entire file, and SaveLaneDescription
 * needs that before it writes, while Load and FillLaneRows accept partial contents. The lane ids
 * themselves come from parameter 10 of a merchant parameter set, split at '$'.
 */
#include "config/CLanesFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <utility>

#include "config/AtomicFile.h"
#include "config/ConfigLog.h"
#include "platform/ControlChars.h"

namespace vornique {

namespace {

// Far more than any site's lanes; a larger file is read up to here and logged.
constexpr std::size_t MaxLanesFileBytes = 16 * 1024 * 1024;

// Used only when there is no existing file to copy permission bits from: the owner reads and
// writes, everyone else reads.
constexpr mode_t NewLanesFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// complete is false after a read error: the last piece may be a cut line.
void ParseLines(std::string_view content, bool complete, CLaneDescriptions& map) {
    while (!content.empty()) {
        const auto end = content.find('\n');
        // After a cut read, a trailing piece with no newline is dropped: "1<FS>Front\n2<FS>Ba"
        // keeps only lane 1.
        if (end == std::string_view::npos && !complete) break;
        std::string_view line = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;  // a blank line must not hide the lines after it
        // Only the first separator splits, so a description may itself hold FS. A line without one
        // is skipped, and a repeated id keeps its last line.
        const auto separator = line.find(FS);
        if (separator == std::string_view::npos) continue;
        map[std::string(line.substr(0, separator))] = std::string(line.substr(separator + 1));
    }
}

}  // namespace

std::size_t CharacterCount(std::string_view text) {
    std::size_t count = 0;
    for (const unsigned char byte : text) {
        // "é" is the bytes C3 A9; only C3 starts a character, so it counts as 1.
        if ((byte & 0xC0) != 0x80) ++count;  // not a continuation byte
    }
    return count;
}

std::string SplitLaneIds(const std::string& laneIds, std::vector<std::string>& ids) {
    ids.clear();
    std::map<int, std::string> fields;
    // An empty text is refused. "101$102$" gives fields 1 and 2 only, because a trailing '$' adds
    // no field, while "101$$102" gives an empty field 2 and is refused.
    if (!SplitFields(laneIds, '$', fields)) return LaneMsgNoLaneIds;
    for (const auto& [number, id] : fields) {
        if (id.empty() || id.size() > MaxLaneIdLength) {
            ids.clear();
            return LaneMsgBadLaneIds;
        }
        ids.push_back(id);
    }
    return {};
}

std::string CheckLaneEdit(const std::string& id, const std::string& description) {
    // The description's length counts characters and the id's counts bytes; the first check that
    // fails decides the message.
    if (CharacterCount(description) > MaxLaneDescriptionLength) return LaneMsgDescriptionTooLong;
    if (id.empty() || id.size() > MaxLaneIdLength) return LaneMsgBadLaneId;
    if (HasLineBreak(description)) return LaneMsgDescriptionLineBreak;
    return {};
}

CLanesFile::CLanesFile(std::string directory) : m_directory(std::move(directory)) {}

std::string CLanesFile::Path() const {
    // An empty directory gives a relative name, resolved against the current directory at each
    // open.
    if (m_directory.empty()) return LanesFileName;
    std::string path = m_directory;
    if (path.back() != '/') path += '/';
    return path + LanesFileName;
}

bool CLanesFile::Load(CLaneDescriptions& map) const {
    (void)LoadChecked(map);
    // map keeps whatever LoadChecked parsed, whole or partial.
    return true;
}

bool CLanesFile::LoadChecked(CLaneDescriptions& map) const {
    // True only when map holds the entire file or no file exists; false tells a caller that saving
    // map would drop lines.
    map.clear();
    try {
        std::string content;
        int errorNumber = 0;
        switch (ReadWholeFile(Path(), MaxLanesFileBytes, content, &errorNumber)) {
            case ReadFileStatus::Read:
                ParseLines(content, true, map);
                return true;
            case ReadFileStatus::Missing:
                return true;
            case ReadFileStatus::CannotOpen:
                // Read as an empty map without a log entry, but not safe to replace.
                return false;
            case ReadFileStatus::Failed:
                ParseLines(content, false, map);
                WriteConfigLog("Exception Reading Lanes File " + std::to_string(errorNumber));
                return false;
            case ReadFileStatus::TooLarge:
                // content holds only the first MaxLanesFileBytes bytes, so its last line may be
                // cut and is dropped.
                ParseLines(content, false, map);
                WriteConfigLog("Exception Reading Lanes File " + std::to_string(EFBIG));
                return false;
        }
    } catch (const std::exception&) {
        WriteConfigLog("Exception Reading Lanes File - Unknown");
    }
    return false;
}

bool CLanesFile::Save(const CLaneDescriptions& map) const {
    try {
        std::string content;
        // Lines come out in the map's string order, so id "10" is written before "9".
        for (const auto& [id, description] : map) {
            content += id;
            content += FS;
            content += description;
            content += "\r\n";
        }
        const std::string path = Path();
        struct stat existing {};
        // An existing file keeps its permission bits (07777 also keeps setuid, setgid and sticky);
        // if stat fails for any reason, the new-file mode is used.
        const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : NewLanesFileMode;
        int errorNumber = 0;
        CFileOwner owner;
        if (OwnerForReplacing(path, owner, &errorNumber) &&
            WriteFileAtomically(path, content, mode, &errorNumber, &owner))
            return true;
        WriteConfigLog("Exception Writing Lanes File " + std::to_string(errorNumber));
    } catch (const std::exception&) {
        WriteConfigLog("Exception Writing Lanes File - Unknown");
    }
    return false;
}

std::string CLanesFile::FillLaneRows(const CMerchantParamSet& params, std::vector<CLaneRow>& rows) const {
    std::vector<std::string> ids;
    std::string message = SplitLaneIds(params.GetValue(ParamLaneIds), ids);
    if (!message.empty()) return message;
    CLaneDescriptions descriptions;
    (void)Load(descriptions);
    // rows is replaced only after the ids were accepted; a lane with no stored description gets an
    // empty one.
    rows.clear();
    for (auto& id : ids) {
        const auto it = descriptions.find(id);
        rows.push_back(CLaneRow{std::move(id), it == descriptions.end() ? std::string() : it->second});
    }
    return {};
}

bool CLanesFile::SaveLaneDescription(const std::string& id, const std::string& description) const {
    if (HasLineBreak(id) || HasLineBreak(description)) return false;
    CLaneDescriptions map;
    // Writing after a partial read would replace the file with fewer lanes, so only a whole read
    // may be saved.
    if (!LoadChecked(map)) return false;
    map[id] = description;
    return Save(map);
}

// A default CLanesFile resolves the file against the current directory.
bool LoadLaneDescriptions(CLaneDescriptions& map) { return CLanesFile().Load(map); }

bool SaveLaneDescriptions(const CLaneDescriptions& map) { return CLanesFile().Save(map); }

}  // namespace vornique
