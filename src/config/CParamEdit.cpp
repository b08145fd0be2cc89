/*
 * Checks operator-entered parameter values and whole record texts against each parameter's type
 * rule, and returns the refusals as readable text. ApplyParamValue is the single-value check that
 * the other functions build on. ImportRecordText splits a ';' record, checks its version and field
 * count, applies every value and falls back to defaults on any refusal. RefusedRecordFields and
 * RecordDefects check a stored record value by value on sets of their own, so they report without
 * changing anything. The version sits at key 1 and parameter i at key i+2.
 */
#include "config/CParamEdit.h"

#include <map>

namespace vornique {

namespace {

// One field for the version plus one per parameter: were the indices 0 to 9, a whole record would
// split into 11 fields, keys 1 to 11.
constexpr int RecordFieldCount = ParamLastIndex - ParamFirstIndex + 2;  // the version and the values

std::string ParamLabel(const CMerchantParam& param, int index) {
    return param.Name + " (" + std::to_string(index) + ")";
}

}  // namespace

bool ApplyParamValue(CMerchantParamSet& set, int index, const std::string& value, std::string& refusal) {
    const auto it = set.Params().find(index);
    // An index inside the range can still have no entry in the set, so both the bounds and the
    // lookup are tested.
    if (index < ParamFirstIndex || index > ParamLastIndex || it == set.Params().end()) {
        refusal = "no parameter " + std::to_string(index) + " (indices " + std::to_string(ParamFirstIndex) + "-" +
                  std::to_string(ParamLastIndex) + ")";
        return false;
    }
    const CMerchantParam& param = it->second;
    if (!param.Type.IsValidValue(value)) {
        refusal = ParamLabel(param, index) + ": " + param.Type.RuleText();
        return false;
    }
    // The record has no escaping: the value would shift every later field.
    if (value.find(';') != std::string::npos) {
        refusal = ParamLabel(param, index) + ": must not contain ';'";
        return false;
    }
    if (!set.SetValue(index, value)) {
        refusal = ParamLabel(param, index) + ": " + param.Type.RuleText();
        return false;
    }
    return true;
}

bool ImportRecordText(const std::string& text, CMerchantParamSet& set, std::vector<std::string>& refusals) {
    refusals.clear();
    // Defaults go in first so that every early return leaves the set at defaults rather than a mix
    // of old and imported values.
    set.SetDefaults();
    std::string record = text;
    while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) record.pop_back();

    std::map<int, std::string> fields;
    if (!SplitFields(record, ';', fields)) {
        refusals.push_back("the record is empty");
        return false;
    }
    if (fields[1] != set.Version()) {
        refusals.push_back("the record's version must be " + set.Version() + ", not \"" + fields[1] + "\"");
        return false;
    }
    const int count = static_cast<int>(fields.size());
    if (count != RecordFieldCount) {
        refusals.push_back("the record holds " + std::to_string(count - 1) + " values; " +
                           std::to_string(RecordFieldCount - 1) + " expected, each closed by ';'");
        return false;
    }
    // Every parameter is tried even after a refusal, so one import reports all of its bad fields
    // at once.
    for (int index = ParamFirstIndex; index <= ParamLastIndex; ++index) {
        std::string refusal;
        if (!ApplyParamValue(set, index, fields[index + 2], refusal)) refusals.push_back(refusal);
    }
    if (!refusals.empty()) {
        // Values applied before a refusal are reset again, so a failed import never leaves a
        // half-taken record.
        set.SetDefaults();
        return false;
    }
    return true;
}

std::map<int, std::string> RefusedRecordFields(const std::string& recordText) {
    std::map<int, std::string> refused;
    std::map<int, std::string> fields;
    const CMerchantParamSet defaults;
    if (!SplitFields(recordText, ';', fields) || fields[1] != defaults.Version()) return refused;
    for (int index = ParamFirstIndex; index <= ParamLastIndex; ++index) {
        const auto field = fields.find(index + 2);
        const std::string stored = field == fields.end() ? std::string() : field->second;
        CMerchantParamSet probe;
        std::string refusal;
        // A refused value that equals the default is skipped, since FromText keeping the default
        // changes nothing for it.
        if (ApplyParamValue(probe, index, stored, refusal) || stored == defaults.GetValue(index)) continue;
        // Missing fields were looked up with find rather than operator[], so none was inserted;
        // such a field shows as "missing", and the password is masked.
        const std::string shown = field == fields.end()     ? std::string("missing")
                                  : index == ParamPassword ? std::string(MaskedPassword)
                                                           : "\"" + stored + "\"";
        refused[index] = refusal + " (stored: " + shown + "; it would become \"" + defaults.GetValue(index) + "\")";
    }
    return refused;
}

std::vector<std::string> RecordDefects(const std::string& recordText) {
    std::vector<std::string> defects;
    std::map<int, std::string> fields;
    const CMerchantParamSet defaults;
    if (!SplitFields(recordText, ';', fields) || fields[1] != defaults.Version()) return defects;
    const int count = static_cast<int>(fields.size());
    // Only too few fields count as truncation here; a record with extra fields goes on to the
    // per-value check.
    if (count < RecordFieldCount) {
        defects.push_back("the record holds " + std::to_string(count - 1) + " values; " +
                          std::to_string(RecordFieldCount - 1) + " expected, each closed by ';'");
        return defects;
    }
    for (const auto& [index, text] : RefusedRecordFields(recordText)) defects.push_back(text);
    return defects;
}

}  // namespace vornique
