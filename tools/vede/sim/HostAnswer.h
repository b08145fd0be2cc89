#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vornique::vede {

// Response codes and texts of the simulated host (README.md lists them).
namespace Answer {
inline constexpr std::string_view Approved = "AA";
inline constexpr std::string_view InsufficientFunds = "06";
inline constexpr std::string_view InvalidRequest = "12";
inline constexpr std::string_view InvalidAmount = "13";
inline constexpr std::string_view UnknownCard = "14";
inline constexpr std::string_view CardNotActive = "15";
inline constexpr std::string_view CardAlreadyActive = "16";
inline constexpr std::string_view BalanceLimit = "61";
inline constexpr std::string_view SystemError = "96";
inline constexpr std::string_view ShortAnswer = "ZZ";

inline constexpr std::string_view ApprovedText = "APPROVED";
inline constexpr std::string_view InsufficientFundsText = "INSUFFICIENT FUNDS";
inline constexpr std::string_view InvalidRequestText = "INVALID REQUEST";
inline constexpr std::string_view InvalidAmountText = "INVALID AMOUNT";
inline constexpr std::string_view UnknownCardText = "UNKNOWN CARD";
inline constexpr std::string_view CardNotActiveText = "CARD NOT ACTIVE";
inline constexpr std::string_view CardAlreadyActiveText = "CARD ALREADY ACTIVE";
inline constexpr std::string_view BalanceLimitText = "BALANCE LIMIT EXCEEDED";
inline constexpr std::string_view SystemErrorText = "SYSTEM ERROR";

// A tag that names no request: sequence numbers run from 1.
inline constexpr std::string_view UnmatchedTag = "000000";
}  // namespace Answer

struct CAnswerFields {
    std::string_view Code;      // two characters
    std::string_view Text;      // field 2
    std::string Sequence;       // six digits, the request's tag
    std::string Balance;        // cents as digits; empty when unknown
    std::string Carry;          // three characters for the next request
    std::string RefNo;          // eight digits; approvals only
    std::string AuthCode;       // six characters; approvals only
};

// Field 1: code (2), "0" (host on line), date YYMMDD (offsets 3..8), time
// HHMMSS (9..14), next carry code (15..17), then on approvals the reference
// number (18..25). Fields 2 to 5: text, tag, balance, authorisation code.
[[nodiscard]] std::string BuildAnswer(const CAnswerFields& fields, const std::tm& hostTime);

// The carry code the host hands out after one it received.
[[nodiscard]] std::string NextCarry(std::string_view received);

// An answer shorter than the 26 characters a gateway accepts, yet tagged so
// that it can be matched.
[[nodiscard]] std::string BuildShortAnswer(std::string_view sequence);

// The tag of an answer: the text between its second and third separator.
[[nodiscard]] std::string AnswerTag(std::string_view answer);

// The same answer with its tag replaced by one that matches no request.
[[nodiscard]] std::string WithUnmatchedTag(std::string_view answer);

// The same answer carrying the next request's tag (sequence plus one,
// 999999 followed by 000001), as a host that mixes its answers up would.
[[nodiscard]] std::string WithNextTag(std::string_view answer);

}  // namespace vornique::vede
