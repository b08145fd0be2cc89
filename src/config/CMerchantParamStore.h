#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace vornique {

// Type descriptor of one merchant parameter. The type code is read once, here.
class CParamType {
public:
    CParamType() = default;
    CParamType(std::string typeCode, int minLength, int maxLength);

    // NS1, YN1, AN1, AN2; any other code accepts no value.
    enum class Kind { Digits, YesNo, LettersOrDigits, PrintableAscii, Unknown };

    const std::string& TypeCode() const { return m_typeCode; }
    Kind TypeKind() const { return m_kind; }
    int MinLength = 0;
    int MaxLength = 0;
    bool EnforceLengths = false;  // derived from the type code

    std::string BlankValue() const;
    bool IsValidValue(const std::string& text) const;
    // The rule in words for an operator, e.g. "must be exactly 6 digits".
    std::string RuleText() const;

private:
    std::string m_typeCode = "INV";
    Kind m_kind = Kind::Unknown;
};

struct CMerchantParam {
    std::string Name;
    std::string Value;
    CParamType Type;
};

// Splits text at every delim into fields numbered from 1; false (map empty)
// for an empty text.
[[nodiscard]] bool SplitFields(const std::string& text, char delim, std::map<int, std::string>& fields);

// The eleven merchant parameters and the version text.
class CMerchantParamSet {
public:
    CMerchantParamSet();  // the default set

    bool SetDefaults();
    std::string GetValue(int index) const;
    [[nodiscard]] bool SetValue(int index, const std::string& text);
    std::string ToText() const;
    [[nodiscard]] bool FromText(const std::string& text);
    // The password (index 5) is masked, so the dump may go to the log.
    std::string DumpText() const;
    bool IsSameSet(const CMerchantParamSet& other) const;
    const std::string& Version() const { return m_version; }
    const std::map<int, CMerchantParam>& Params() const { return m_params; }

private:
    std::map<int, CMerchantParam> m_params;
    std::string m_version;
};

// Indices of the parameters other parts read.
enum ParamIndex : int {
    ParamNumParms = 0,
    ParamAssignedBin = 1,
    ParamMerchantTerminalId = 2,
    ParamMerchantCategory = 3,
    ParamUsePassword = 4,
    ParamPassword = 5,
    ParamDoNotConnect = 6,
    ParamGoToTray = 7,
    ParamNumberOfLanes = 8,
    ParamLaneSpecial = 9,
    ParamLaneIds = 10,
};

inline constexpr int ParamFirstIndex = 0;
inline constexpr int ParamLastIndex = 10;
inline constexpr const char* ParamSetVersion = "1";

// What the dump shows in place of a stored password.
inline constexpr const char* MaskedPassword = "********";

// The record text is persisted only up to this length.
inline constexpr std::size_t MaxRecordLength = 500;

inline constexpr int ParamErrorOverflow = 10002;
inline constexpr const char* ParamErrorOverflowText = "Param Settings would overflow";
// A value holding the record's field delimiter would not read back the same.
inline constexpr int ParamErrorDelimiter = 10003;
inline constexpr int ParamErrorNotSaved = 10004;

struct CParamError {
    int Number = 0;
    std::string Text;
};

// False with error 10002 when the record text is longer than MaxRecordLength.
[[nodiscard]] bool CheckRecordLength(const std::string& recordText, CParamError* error);

// False with error 10003, naming the first parameter whose value holds ";".
[[nodiscard]] bool CheckNoDelimiterInValues(const CMerchantParamSet& set, CParamError* error);

// The process-wide store of the current parameter set.
class CMerchantParamStore {
public:
    static constexpr const char* RecordFileName = "MerchantParams.dat";

    // What ReadRecord found in the record file. Empty: a file without a
    // single byte; Unreadable: it exists but could not be read whole
    // (permission, I/O error, far larger than any record); Malformed: of this
    // version but not whole (truncated, or a value its rule refuses), found
    // only by the server's own reads (Load, Reload).
    enum class RecordStatus { Loaded, Missing, Empty, Unreadable, WrongVersion, Malformed };

    static CMerchantParamStore& Instance();

    // Bound to the current directory at each file access.
    CMerchantParamStore();
    // Bound to one directory (tests and tools).
    explicit CMerchantParamStore(std::string directory);
    CMerchantParamStore(const CMerchantParamStore&) = delete;
    CMerchantParamStore& operator=(const CMerchantParamStore&) = delete;

    CMerchantParamSet GetParams() const;
    [[nodiscard]] bool SetParams(const CMerchantParamSet& set, CParamError* error = nullptr);
    [[nodiscard]] bool ResetParams(CParamError* error = nullptr);
    // Start-up: a missing or empty record, or one of another version, is
    // replaced by the defaults. A record that exists but cannot be read, or
    // does not parse, is left as it is: the defaults apply in memory only and
    // RecordUnreadable() says so until a set is stored or read.
    void Load();
    // A re-read while the server runs: only a record that reads whole is
    // taken; otherwise the set in use stays and the log says why. Nothing is
    // written.
    RecordStatus Reload();
    // The last Load found the record unreadable (and nothing has been stored
    // or read since), so the set in use is not the operator's.
    [[nodiscard]] bool RecordUnreadable() const;

    // Reads the persisted record into set without changing the store or the
    // file; set holds the defaults unless the status is Loaded. errorNumber
    // receives the errno of an Unreadable record.
    [[nodiscard]] RecordStatus ReadRecord(CMerchantParamSet& set, int* errorNumber = nullptr) const;
    // The record text as stored, without its line end (Loaded here means
    // only that the file was read; its version is not looked at).
    [[nodiscard]] RecordStatus ReadRecordText(std::string& text, int* errorNumber = nullptr) const;
    // Why a record of this status was not taken, for the log and the tools,
    // e.g. "MerchantParams.dat could not be read: Permission denied".
    std::string StatusText(RecordStatus status, int errorNumber = 0) const;
    std::string RecordPath() const;

private:
    [[nodiscard]] bool StoreLocked(const CMerchantParamSet& set, CParamError* error);
    // ReadRecord, and Malformed for a record that does not read whole, with
    // why in defects.
    [[nodiscard]] RecordStatus ReadWholeRecord(CMerchantParamSet& set, int* errorNumber, std::string& defects) const;

    std::string m_directory;  // empty: the current directory
    mutable std::mutex m_lock;
    CMerchantParamSet m_current;
    bool m_unreadable = false;
};

}  // namespace vornique
