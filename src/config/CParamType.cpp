#include <string>
#include <utility>

#include "config/CMerchantParamStore.h"

namespace vornique {

namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string LengthWords(int minLength, int maxLength) {
    if (minLength == maxLength) return "exactly " + std::to_string(minLength);
    return std::to_string(minLength) + "-" + std::to_string(maxLength);
}

}  // namespace

CParamType::CParamType(std::string typeCode, int minLength, int maxLength)
    : TypeCode(std::move(typeCode)), MinLength(minLength), MaxLength(maxLength) {
    EnforceLengths = TypeCode == "NS1" || TypeCode == "AN1" || TypeCode == "AN2";
}

std::string CParamType::BlankValue() const {
    if ((TypeCode == "NS1" || TypeCode == "AN1") && EnforceLengths) {
        return std::string(static_cast<std::size_t>(MinLength > 1 ? MinLength : 1), '0');
    }
    if (TypeCode == "AN2" && EnforceLengths && MinLength > 0) {
        return std::string(static_cast<std::size_t>(MinLength), '0');
    }
    if (TypeCode == "YN1") return "N";
    return "";
}

bool CParamType::IsValidValue(const std::string& text) const {
    const auto len = static_cast<long long>(text.size());
    const bool lengthOk = !EnforceLengths || (len >= MinLength && len <= MaxLength);
    if (TypeCode == "NS1") {
        if (!lengthOk) return false;
        for (unsigned char c : text) {
            if (!IsDigit(c)) return false;
        }
        return true;
    }
    if (TypeCode == "YN1") return text == "Y" || text == "N";
    if (TypeCode == "AN1") {
        if (!lengthOk) return false;
        for (unsigned char c : text) {
            if (!IsDigit(c) && !IsAsciiLetter(c)) return false;
        }
        return true;
    }
    if (TypeCode == "AN2") {
        if (!lengthOk) return false;
        for (unsigned char c : text) {
            if (c < 0x20 || c > 0x7F) return false;
        }
        return true;
    }
    return false;
}

std::string CParamType::RuleText() const {
    const std::string lengths = EnforceLengths ? LengthWords(MinLength, MaxLength) + " " : std::string();
    if (TypeCode == "NS1") return "must be " + lengths + "digits";
    if (TypeCode == "YN1") return "must be Y or N";
    if (TypeCode == "AN1") return "must be " + lengths + "letters or digits";
    if (TypeCode == "AN2") return "must be " + lengths + "printable ASCII characters";
    return "is not a known parameter";
}

}  // namespace vornique
