#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/CMerchantParamStore.h"

namespace vornique {

// Operator entry of parameters: unlike FromText, which keeps a default in place
// of a bad field without a word, these refuse and say which parameter broke
// which rule, e.g. "ASSIGNED BIN (1): must be exactly 6 digits".

// Sets one value; false with the refusal when the index or the value is refused.
[[nodiscard]] bool ApplyParamValue(CMerchantParamSet& set, int index, const std::string& value, std::string& refusal);

// Builds set from a record text (a trailing line end is ignored); false when
// anything is refused, with every refusal listed.
[[nodiscard]] bool ImportRecordText(const std::string& text, CMerchantParamSet& set, std::vector<std::string>& refusals);

// The parameters of a stored record text that FromText does not take (it
// keeps their defaults, so storing the set again would reset them), each
// named with its stored value, its rule and the default it would get.
// Empty for a record of another version: that one is not taken at all.
[[nodiscard]] std::map<int, std::string> RefusedRecordFields(const std::string& recordText);

// Why a stored record of this version does not parse: parameters missing
// (a truncated record) or values FromText would replace by their defaults.
// Empty when it reads whole, and for a record of another version.
[[nodiscard]] std::vector<std::string> RecordDefects(const std::string& recordText);

}  // namespace vornique
