#pragma once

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

}  // namespace vornique
