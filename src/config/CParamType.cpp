/*
 * Turns a parameter's type code and length bounds into three answers: whether a value is valid,
 * the rule text shown when it is not, and a blank value to start from. The code selects one of
 * four kinds. An unknown code refuses every value and describes itself as not a known parameter.
 */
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

CParamType::Kind KindOf(const std::string& typeCode) {
    if (typeCode == "NS1") return CParamType::Kind::Digits;
    if (typeCode == "YN1") return CParamType::Kind::YesNo;
    if (typeCode == "AN1") return CParamType::Kind::LettersOrDigits;
    if (typeCode == "AN2") return CParamType::Kind::PrintableAscii;
    return CParamType::Kind::Unknown;
}

template <typename Accepted>
bool All(const std::string& text, Accepted accepted) {
    for (const unsigned char c : text) {
        if (!accepted(c)) return false;
    }
    return true;
}

}  // namespace

CParamType::CParamType(std::string typeCode, int minLength, int maxLength)
    : MinLength(minLength), MaxLength(maxLength), m_typeCode(std::move(typeCode)), m_kind(KindOf(m_typeCode)) {
    // Yes/no values are checked by content alone, so their length bounds never apply.
    EnforceLengths = m_kind == Kind::Digits || m_kind == Kind::LettersOrDigits || m_kind == Kind::PrintableAscii;
}

std::string CParamType::BlankValue() const {
    switch (m_kind) {
        case Kind::Digits:
        case Kind::LettersOrDigits:
            // At least one zero, so a digit field is never blank: MinLength 6 gives "000000", and
            // MinLength 0 gives "0".
            if (EnforceLengths) return std::string(static_cast<std::size_t>(MinLength > 1 ? MinLength : 1), '0');
            return "";
        case Kind::PrintableAscii:
            // Printable fields may be empty when MinLength is 0; otherwise they are filled with
            // zeros up to the minimum.
            if (EnforceLengths && MinLength > 0) return std::string(static_cast<std::size_t>(MinLength), '0');
            return "";
        case Kind::YesNo:
            return "N";
        case Kind::Unknown:
            break;
    }
    return "";
}

bool CParamType::IsValidValue(const std::string& text) const {
    // Made signed so the comparison with the int bounds is not done in unsigned arithmetic, where
    // a negative bound would wrap to a huge one.
    const auto len = static_cast<long long>(text.size());
    const bool lengthOk = !EnforceLengths || (len >= MinLength && len <= MaxLength);
    switch (m_kind) {
        case Kind::Digits:
            return lengthOk && All(text, IsDigit);
        case Kind::YesNo:
            return text == "Y" || text == "N";
        case Kind::LettersOrDigits:
            return lengthOk && All(text, [](unsigned char c) { return IsDigit(c) || IsAsciiLetter(c); });
        case Kind::PrintableAscii:
            // Bytes are read unsigned, so anything above 0x7F, such as a UTF-8 sequence, is
            // refused.
            return lengthOk && All(text, [](unsigned char c) { return c >= 0x20 && c <= 0x7F; });
        case Kind::Unknown:
            break;
    }
    return false;
}

std::string CParamType::RuleText() const {
    // With bounds 6 and 6 a digit rule reads "must be exactly 6 digits"; with 1 and 8 it reads
    // "must be 1-8 digits".
    const std::string lengths = EnforceLengths ? LengthWords(MinLength, MaxLength) + " " : std::string();
    switch (m_kind) {
        case Kind::Digits:
            return "must be " + lengths + "digits";
        case Kind::YesNo:
            return "must be Y or N";
        case Kind::LettersOrDigits:
            return "must be " + lengths + "letters or digits";
        case Kind::PrintableAscii:
            return "must be " + lengths + "printable ASCII characters";
        case Kind::Unknown:
            break;
    }
    return "is not a known parameter";
}

}  // namespace vornique
