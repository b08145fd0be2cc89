/*
 * Keeps the process-wide current merchant parameter set in step with its record file. Every access
 * to m_current and m_unreadable takes m_lock. Writes go through StoreLocked, which refuses a set
 * whose record would not read back, writes the record atomically with owner-only permissions and
 * the old file's or directory's owner, and then makes current whatever parsing the written text
 * gives. Reads go from ReadRecordText through ReadRecord, or through ReadWholeRecord, which also
 * turns a record with defects into Malformed. Load may write the defaults over a missing record;
 * Reload never writes and takes only a record that reads whole.
 */
#include "config/CMerchantParamStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "config/CParamEdit.h"
#include "config/ConfigLog.h"
#include "platform/FileIo.h"

namespace vornique {

namespace {

// A record is at most MaxRecordLength characters; anything far larger is not one.
constexpr std::size_t MaxRecordFileBytes = 64 * 1024;

// The record holds the client/server password.
constexpr mode_t RecordFileMode = S_IRUSR | S_IWUSR;

// Removes every trailing CR and LF, so "1;...;\r\n" and "1;...;\n\n" both lose their line end.
std::string StripLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

CMerchantParamStore& CMerchantParamStore::Instance() {
    // Built on first use; C++ runs that first initialization once, even with concurrent callers.
    static CMerchantParamStore store;
    return store;
}

CMerchantParamStore::CMerchantParamStore() = default;

CMerchantParamStore::CMerchantParamStore(std::string directory) : m_directory(std::move(directory)) {}

std::string CMerchantParamStore::RecordPath() const {
    if (m_directory.empty()) return RecordFileName;
    std::string path = m_directory;
    if (path.back() != '/') path += '/';
    return path + RecordFileName;
}

CMerchantParamSet CMerchantParamStore::GetParams() const {
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns a copy, so callers read it without holding the lock.
    return m_current;
}

bool CMerchantParamStore::SetParams(const CMerchantParamSet& set, CParamError* error) {
    std::lock_guard<std::mutex> guard(m_lock);
    return StoreLocked(set, error);
}

bool CMerchantParamStore::ResetParams(CParamError* error) {
    std::lock_guard<std::mutex> guard(m_lock);
    return StoreLocked(CMerchantParamSet(), error);
}

// Callers hold m_lock.
bool CMerchantParamStore::StoreLocked(const CMerchantParamSet& set, CParamError* error) {
    // Checked before ToText, because a value holding ';' would shift every later field when read
    // back.
    if (!CheckNoDelimiterInValues(set, error)) return false;
    const std::string record = set.ToText();
    if (!CheckRecordLength(record, error)) return false;
    int errorNumber = 0;
    CFileOwner owner;
    if (!OwnerForReplacing(RecordPath(), owner, &errorNumber) ||
        !WriteFileAtomically(RecordPath(), record + "\n", RecordFileMode, &errorNumber, &owner)) {
        if (error != nullptr) {
            std::string why = std::strerror(errorNumber);
            // Only root may hand the file to its owner; written as anyone
            // else it would lock that owner (the service) out.
            if (errorNumber == EPERM && owner.Uid != ::geteuid()) {
                // For example, owner uid 1000 and EPERM in a process running as another user give
                // "... must belong to user 1000; ...".
                why = RecordPath() + " must belong to user " + std::to_string(owner.Uid) +
                      "; store the parameters as that user or as root";
            }
            *error = CParamError{ParamErrorNotSaved, "Param Settings could not be saved: " + why};
        }
        return false;
    }
    // What becomes current is what the next start reads back.
    CMerchantParamSet stored;
    (void)stored.FromText(record);
    m_current = std::move(stored);
    // A successful store means the file again holds a chosen set.
    m_unreadable = false;
    return true;
}

CMerchantParamStore::RecordStatus CMerchantParamStore::ReadRecordText(std::string& text, int* errorNumber) const {
    text.clear();
    std::string content;
    int error = 0;
    switch (ReadWholeFile(RecordPath(), MaxRecordFileBytes, content, &error)) {
        case ReadFileStatus::Read:
            break;
        case ReadFileStatus::Missing:
            return RecordStatus::Missing;
        // A record file over 64 KiB is reported as Unreadable with EFBIG.
        case ReadFileStatus::TooLarge:
            error = EFBIG;
            [[fallthrough]];
        case ReadFileStatus::CannotOpen:
        case ReadFileStatus::Failed:
            if (errorNumber != nullptr) *errorNumber = error;
            return RecordStatus::Unreadable;
    }
    // Only a zero-byte file is Empty. A file holding just "\n" is Loaded with empty text, then
    // fails the version check in ReadRecord and becomes WrongVersion.
    if (content.empty()) return RecordStatus::Empty;
    text = StripLineEnd(std::move(content));
    return RecordStatus::Loaded;
}

CMerchantParamStore::RecordStatus CMerchantParamStore::ReadRecord(CMerchantParamSet& set, int* errorNumber) const {
    // Defaults are set first so set holds them for every status except Loaded.
    set.SetDefaults();
    std::string text;
    const RecordStatus status = ReadRecordText(text, errorNumber);
    if (status != RecordStatus::Loaded) return status;
    return set.FromText(text) ? RecordStatus::Loaded : RecordStatus::WrongVersion;
}

CMerchantParamStore::RecordStatus CMerchantParamStore::ReadWholeRecord(CMerchantParamSet& set, int* errorNumber,
                                                                      std::string& defects) const {
    set.SetDefaults();
    std::string text;
    const RecordStatus status = ReadRecordText(text, errorNumber);
    if (status != RecordStatus::Loaded) return status;
    if (!set.FromText(text)) return RecordStatus::WrongVersion;
    // FromText keeps defaults for what is missing or refused; a server must
    // not run on a set the operator never chose.
    const std::vector<std::string> found = RecordDefects(text);
    if (found.empty()) return RecordStatus::Loaded;
    // The partly parsed set is discarded; the defects are joined with "; ".
    set.SetDefaults();
    for (const auto& defect : found) defects += (defects.empty() ? "" : "; ") + defect;
    return RecordStatus::Malformed;
}

std::string CMerchantParamStore::StatusText(RecordStatus status, int errorNumber) const {
    const std::string path = RecordPath();
    switch (status) {
        case RecordStatus::Loaded:
            return path + " read";
        case RecordStatus::Missing:
            return path + " does not exist";
        case RecordStatus::Empty:
            return path + " is empty";
        case RecordStatus::Unreadable:
            return path + " could not be read: " + std::strerror(errorNumber);
        case RecordStatus::WrongVersion:
            return path + " holds a record of another version";
        case RecordStatus::Malformed:
            return path + " does not parse";
    }
    // Reached only for a value outside the enum.
    return path;
}

void CMerchantParamStore::Load() {
    CMerchantParamSet set;
    int errorNumber = 0;
    std::string defects;
    const RecordStatus status = ReadWholeRecord(set, &errorNumber, defects);
    if (status == RecordStatus::Loaded) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_current = std::move(set);
        m_unreadable = false;
    } else if (status == RecordStatus::Unreadable || status == RecordStatus::Malformed) {
        // Replacing it would destroy the operator's record over a permission
        // or I/O fault; the interfaces refuse to start until it reads.
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_current = CMerchantParamSet();
            m_unreadable = true;
        }
        WriteConfigLog(StatusText(status, errorNumber) + (defects.empty() ? "" : ": " + defects) +
                       " - left as it is; the defaults apply until it can be read.");
    } else {
        // Missing, Empty and WrongVersion records are replaced on disk by the defaults.
        // ResetParams locks m_lock itself, so this branch must not hold it; std::mutex is not
        // recursive.
        CParamError error;
        if (!ResetParams(&error)) {
            // The defaults still apply for this run; the next start tries again.
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_current = CMerchantParamSet();
                m_unreadable = false;
            }
            WriteConfigLog(error.Text);
        }
    }
    // Dumps whatever ended up current, with any password masked.
    WriteConfigLog(GetParams().DumpText());
}

CMerchantParamStore::RecordStatus CMerchantParamStore::Reload() {
    CMerchantParamSet set;
    int errorNumber = 0;
    std::string defects;
    const RecordStatus status = ReadWholeRecord(set, &errorNumber, defects);
    if (status != RecordStatus::Loaded) {
        WriteConfigLog(StatusText(status, errorNumber) + (defects.empty() ? "" : ": " + defects) +
                       " - the parameters in use are kept.");
        return status;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The first whole read after an unreadable Load is always logged, even when it equals the
        // defaults in use.
        changed = !set.IsSameSet(m_current) || set.Version() != m_current.Version() || m_unreadable;
        m_current = std::move(set);
        m_unreadable = false;
    }
    // Logged after the guard is released, since GetParams locks m_lock again.
    if (changed) WriteConfigLog(GetParams().DumpText());
    return status;
}

bool CMerchantParamStore::RecordUnreadable() const {
    // Locked like every other access, since Load and Reload may change the flag from another
    // thread.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_unreadable;
}

}  // namespace vornique
