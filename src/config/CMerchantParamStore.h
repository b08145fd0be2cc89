#pragma once

#include <map>
#include <mutex>
#include <string>

namespace vornique {

// Type descriptor of one merchant parameter.
class CParamType {
public:
    CParamType() = default;
    CParamType(std::string typeCode, int minLength, int maxLength);

    std::string TypeCode = "INV";
    int MinLength = 0;
    int MaxLength = 0;
    bool EnforceLengths = false;  // derived from the type code

    std::string BlankValue() const;
    bool IsValidValue(const std::string& text) const;
};

struct CMerchantParam {
    std::string Name;
    std::string Value;
    CParamType Type;
};

// Splits text at every delim into fields numbered from 1; false (map empty)
// for an empty text.
bool SplitFields(const std::string& text, char delim, std::map<int, std::string>& fields);

// The eleven merchant parameters and the version text.
class CMerchantParamSet {
public:
    CMerchantParamSet();  // the default set

    bool SetDefaults();
    std::string GetValue(int index) const;
    bool SetValue(int index, const std::string& text);
    std::string ToText() const;
    bool FromText(const std::string& text);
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

struct CParamError {
    int Number = 0;
    std::string Text;
};

// The process-wide store of the current parameter set.
class CMerchantParamStore {
public:
    static CMerchantParamStore& Instance();

    CMerchantParamSet GetParams() const;
    bool SetParams(const CMerchantParamSet& set, CParamError* error = nullptr);
    bool ResetParams(CParamError* error = nullptr);
    void Load();
};

}  // namespace vornique
