#include "config/CMerchantParamStore.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>

#include "config/AtomicFile.h"
#include "config/ConfigLog.h"

namespace vornique {

namespace {

// A record is at most MaxRecordLength characters; anything far larger is not one.
constexpr std::size_t MaxRecordFileBytes = 64 * 1024;

// The record holds the client/server password.
constexpr mode_t RecordFileMode = S_IRUSR | S_IWUSR;

std::string StripLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

CMerchantParamStore& CMerchantParamStore::Instance() {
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

bool CMerchantParamStore::StoreLocked(const CMerchantParamSet& set, CParamError* error) {
    if (!CheckNoDelimiterInValues(set, error)) return false;
    const std::string record = set.ToText();
    if (!CheckRecordLength(record, error)) return false;
    int errorNumber = 0;
    if (!WriteFileAtomically(RecordPath(), record + "\n", RecordFileMode, &errorNumber)) {
        if (error != nullptr) {
            *error = CParamError{ParamErrorNotSaved,
                                 "Param Settings could not be saved: " + std::string(std::strerror(errorNumber))};
        }
        return false;
    }
    // What becomes current is what the next start reads back.
    CMerchantParamSet stored;
    (void)stored.FromText(record);
    m_current = std::move(stored);
    return true;
}

CMerchantParamStore::RecordStatus CMerchantParamStore::ReadRecord(CMerchantParamSet& set) const {
    set.SetDefaults();
    std::string content;
    switch (ReadWholeFile(RecordPath(), MaxRecordFileBytes, content)) {
        case ReadFileStatus::Read:
            break;
        case ReadFileStatus::Missing:
            return RecordStatus::Missing;
        case ReadFileStatus::CannotOpen:
        case ReadFileStatus::Failed:
        case ReadFileStatus::TooLarge:
            return RecordStatus::Unreadable;
    }
    return set.FromText(StripLineEnd(std::move(content))) ? RecordStatus::Loaded : RecordStatus::WrongVersion;
}

void CMerchantParamStore::Load() {
    CMerchantParamSet set;
    if (ReadRecord(set) == RecordStatus::Loaded) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_current = std::move(set);
    } else {
        CParamError error;
        if (!ResetParams(&error)) {
            // The defaults still apply for this run; the next start tries again.
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_current = CMerchantParamSet();
            }
            WriteConfigLog(error.Text);
        }
    }
    WriteConfigLog(GetParams().DumpText());
}

}  // namespace vornique
