/*
 * Defines the eleven merchant parameters and converts a set to and from its one-line record. Each
 * row of Definitions sits at its parameter's index; SetDefaults builds each type and starting
 * value from it, and SetValue changes a value only when that type accepts it. ToText writes the
 * version and then each value, each followed by ';'. FromText restores the defaults first and then
 * applies each field through SetValue. CheckNoDelimiterInValues and CheckRecordLength test the two
 * conditions under which a stored record would not read back as written.
 */
#include <iterator>
#include <map>
#include <string>

#include "config/CMerchantParamStore.h"

namespace vornique {

namespace {

struct ParamDefinition {
    const char* Name;
    const char* TypeCode;
    int MinLength;
    int MaxLength;
    const char* Default;  // nullptr: the blank value of the descriptor
};

constexpr ParamDefinition Definitions[] = {
    {"NUMPARMS", "NS1", 1, 2, "10"},
    {"ASSIGNED BIN", "NS1", 6, 6, nullptr},
    {"MERCHANT/TERMINAL ID", "NS1", 1, 16, nullptr},
    {"MERCHANT CATEGORY", "NS1", 1, 2, "0"},
    {"USE ZELT CLIENT/SERVER PASSWORD", "YN1", 0, 0, "N"},
    {"ZELT CLIENT/SERVER PASSWORD", "AN2", 0, 12, nullptr},
    {"DO NOT CONNECT TO HOST ON STARTUP", "YN1", 0, 0, "N"},
    {"GO TO SYSTEM TRAY WHEN MINIMIZED", "YN1", 0, 0, "N"},
    {"NUMBER OF LANES", "NS1", 1, 2, "1"},
    {"LANE SPECIAL", "AN1", 2, 6, nullptr},
    {"LANE IDS", "AN2", 1, 300, nullptr},
};
// Ties the row count to the index range, so a row added without widening the range stops the
// build.
static_assert(std::size(Definitions) == ParamLastIndex + 1);

}  // namespace

bool SplitFields(const std::string& text, char delim, std::map<int, std::string>& fields) {
    fields.clear();
    // "a;b;;c" gives {1:a, 2:b, 3:"", 4:c}. "a;" gives only {1:a}, because text after the last
    // delimiter is added only when it is non-empty. ";" gives {1:""}.
    if (text.empty()) return false;
    int number = 1;
    std::string::size_type start = 0;
    for (;;) {
        const auto at = text.find(delim, start);
        if (at == std::string::npos) break;
        fields[number++] = text.substr(start, at - start);
        start = at + 1;
    }
    if (start < text.size()) fields[number] = text.substr(start);
    return true;
}

CMerchantParamSet::CMerchantParamSet() { SetDefaults(); }

bool CMerchantParamSet::SetDefaults() {
    m_params.clear();
    for (int index = ParamFirstIndex; index <= ParamLastIndex; ++index) {
        const ParamDefinition& def = Definitions[index];
        CMerchantParam param;
        param.Name = def.Name;
        param.Type = CParamType(def.TypeCode, def.MinLength, def.MaxLength);
        // Table defaults are not checked against their type here.
        param.Value = def.Default != nullptr ? std::string(def.Default) : param.Type.BlankValue();
        m_params[index] = std::move(param);
    }
    m_version = ParamSetVersion;
    return true;
}

std::string CMerchantParamSet::GetValue(int index) const {
    const auto it = m_params.find(index);
    return it == m_params.end() ? std::string() : it->second.Value;
}

bool CMerchantParamSet::SetValue(int index, const std::string& text) {
    CMerchantParam& param = m_params[index];  // a new index gets an empty, refusing parameter
    // operator[] has already inserted the entry even when the value is then refused, which changes
    // the size that IsSameSet compares.
    if (!param.Type.IsValidValue(text)) return false;
    param.Value = text;
    return true;
}

std::string CMerchantParamSet::ToText() const {
    // With every value empty the text would be "1;" followed by eleven more ';', twelve fields in
    // all.
    std::string text = ParamSetVersion;
    text += ';';
    for (int index = ParamFirstIndex; index <= ParamLastIndex; ++index) {
        text += GetValue(index);
        text += ';';
    }
    return text;
}

bool CMerchantParamSet::FromText(const std::string& text) {
    std::map<int, std::string> fields;
    (void)SplitFields(text, ';', fields);
    const auto versionField = fields.find(1);
    const std::string version = versionField == fields.end() ? std::string() : versionField->second;
    SetDefaults();
    // An empty text or one of another version returns false, with the set left at its defaults.
    if (version != m_version) return false;
    for (int index = ParamFirstIndex; index <= ParamLastIndex; ++index) {
        // Field 1 is the version, so index 0 is field 2 and index 10 is field 12. A missing field
        // is offered as "" and is kept only if its type accepts an empty value.
        const auto field = fields.find(index + 2);
        // A refused field leaves the default in place.
        (void)SetValue(index, field == fields.end() ? std::string() : field->second);
    }
    return true;
}

std::string CMerchantParamSet::DumpText() const {
    std::string text = "Param Settings:\n";
    text += "Ver=" + m_version + "\n";
    for (int index = ParamFirstIndex; index <= ParamLastIndex; ++index) {
        const auto it = m_params.find(index);
        const CMerchantParam param = it == m_params.end() ? CMerchantParam{} : it->second;
        std::string value = param.Value;
        // An empty password stays empty, so the dump still shows whether one is set.
        if (index == ParamPassword && !value.empty()) value = MaskedPassword;
        text += "No." + std::to_string(index) + " " + param.Name + "." + param.Type.TypeCode() + "." +
                std::to_string(param.Type.MinLength) + "." + std::to_string(param.Type.MaxLength) + "." + value +
                "\n";
    }
    return text;
}

bool CMerchantParamSet::IsSameSet(const CMerchantParamSet& other) const {
    // The version is not compared here; indices present on only one side make the sets differ.
    if (m_params.size() != other.m_params.size()) return false;
    for (const auto& [index, mine] : m_params) {
        const auto it = other.m_params.find(index);
        if (it == other.m_params.end()) return false;
        const CMerchantParam& theirs = it->second;
        if (mine.Type.TypeCode() != theirs.Type.TypeCode() || mine.Type.MinLength != theirs.Type.MinLength ||
            mine.Type.MaxLength != theirs.Type.MaxLength || mine.Type.EnforceLengths != theirs.Type.EnforceLengths ||
            mine.Name != theirs.Name || mine.Value != theirs.Value) {
            return false;
        }
    }
    return true;
}

bool CheckRecordLength(const std::string& recordText, CParamError* error) {
    // The limit applies to the text without a line end: 500 characters pass, 501 fail.
    if (recordText.size() <= MaxRecordLength) return true;
    if (error != nullptr) *error = CParamError{ParamErrorOverflow, ParamErrorOverflowText};
    return false;
}

bool CheckNoDelimiterInValues(const CMerchantParamSet& set, CParamError* error) {
    for (int index = ParamFirstIndex; index <= ParamLastIndex; ++index) {
        // Only the first index holding ';' is reported, e.g. "...: LANE IDS (10)".
        if (set.GetValue(index).find(';') == std::string::npos) continue;
        if (error != nullptr) {
            const auto it = set.Params().find(index);
            *error = CParamError{ParamErrorDelimiter, "Param Settings value may not contain ';': " +
                                                          it->second.Name + " (" + std::to_string(index) + ")"};
        }
        return false;
    }
    return true;
}

}  // namespace vornique
