// The merchant parameter record: FromText, the operator's import of a record
// and of one value, and the round trip of a set the store would accept.

#include <map>
#include <string>
#include <vector>

#include "FuzzHarness.h"
#include "FuzzSupport.h"
#include "config/CMerchantParamStore.h"
#include "config/CParamEdit.h"

namespace vornique::fuzz {
namespace {

bool EveryValueValid(const CMerchantParamSet& set) {
    if (set.Params().size() != static_cast<std::size_t>(ParamLastIndex - ParamFirstIndex + 1)) return false;
    for (const auto& [index, param] : set.Params()) {
        if (index < ParamFirstIndex || index > ParamLastIndex || !param.Type.IsValidValue(param.Value)) return false;
    }
    return true;
}

std::size_t CountLines(const std::string& text) {
    std::size_t lines = 0;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    return lines;
}

// SetParams stores a set only when its record reads back the same: no value
// holds the delimiter and the record fits.
bool StoreWouldAccept(const CMerchantParamSet& set) {
    return CheckNoDelimiterInValues(set, nullptr) && CheckRecordLength(set.ToText(), nullptr);
}

void CheckRoundTrip(const CMerchantParamSet& set) {
    if (!StoreWouldAccept(set)) return;
    const std::string record = set.ToText();
    CMerchantParamSet back;
    FUZZ_EXPECT(back.FromText(record));
    FUZZ_EXPECT(back.IsSameSet(set) && back.Version() == set.Version());
    FUZZ_EXPECT(back.ToText() == record);
}

}  // namespace

int FuzzParamRecord(const std::uint8_t* data, std::size_t size) {
    const std::string text = ToText(data, size);

    std::map<int, std::string> fields;
    const bool split = SplitFields(text, ';', fields);
    FUZZ_EXPECT(split == !text.empty());
    const bool versionOne = fields.count(1) == 1 && fields.at(1) == ParamSetVersion;

    CMerchantParamSet set;
    const bool read = set.FromText(text);
    FUZZ_EXPECT(read == versionOne);
    FUZZ_EXPECT(set.Version() == ParamSetVersion);
    FUZZ_EXPECT(EveryValueValid(set));
    if (!read) FUZZ_EXPECT(set.IsSameSet(CMerchantParamSet()));
    for (int index = ParamFirstIndex; index <= ParamLastIndex && read; ++index) {
        // A field is taken when it is valid, else the default stays.
        const auto field = fields.find(index + 2);
        const std::string given = field == fields.end() ? std::string() : field->second;
        const CMerchantParam& param = set.Params().at(index);
        if (param.Type.IsValidValue(given)) FUZZ_EXPECT(param.Value == given);
    }
    FUZZ_EXPECT(CountLines(set.DumpText()) == 13);
    CheckRoundTrip(set);

    CMerchantParamSet imported;
    std::vector<std::string> refusals;
    const bool accepted = ImportRecordText(text, imported, refusals);
    FUZZ_EXPECT(accepted == refusals.empty());
    FUZZ_EXPECT(EveryValueValid(imported));
    if (accepted) {
        std::string stripped = text;
        while (!stripped.empty() && (stripped.back() == '\n' || stripped.back() == '\r')) stripped.pop_back();
        FUZZ_EXPECT(imported.ToText() == stripped || imported.ToText() == stripped + ";");
        FUZZ_EXPECT(StoreWouldAccept(imported));
        CMerchantParamSet plain;
        FUZZ_EXPECT(plain.FromText(stripped) && plain.IsSameSet(imported));
        CheckRoundTrip(imported);
    } else {
        FUZZ_EXPECT(imported.IsSameSet(CMerchantParamSet()));
    }

    // One value as an operator enters it: the first byte picks the index.
    if (size > 0) {
        const int index = static_cast<int>(data[0] % 13) - 1;
        const std::string value = ToText(data + 1, size - 1);
        CMerchantParamSet edited;
        std::string refusal;
        if (ApplyParamValue(edited, index, value, refusal)) {
            FUZZ_EXPECT(refusal.empty() && edited.GetValue(index) == value);
            FUZZ_EXPECT(value.find(';') == std::string::npos);
            CheckRoundTrip(edited);
        } else {
            FUZZ_EXPECT(!refusal.empty());
        }
    }
    return 0;
}

}  // namespace vornique::fuzz
