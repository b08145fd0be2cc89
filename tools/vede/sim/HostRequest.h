#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vornique::vede {

inline constexpr char FieldSeparator = 0x1C;

// What a request asks of the ledger, by its two-digit processing code. A void
// travels with the code of the opposite movement, so Debit also carries
// VoidReturn and VoidReload, and Credit carries VoidSale.
enum class EProcessing { Issue, Debit, VoidIssue, Reload, Balance, Credit };

// What the host takes from a request's amount field.
enum class EHostAmount {
    None,         // ignored (a balance enquiry)
    ZeroAllowed,  // cents, zero included
    AboveZero,    // cents, above zero
};

// One row per processing code: the one place the simulated host defines one.
struct CProcessingRow {
    EProcessing Code;
    std::string_view Text;             // the two digits on the wire
    std::string_view Name;             // for logs and tests
    EHostAmount Amount;
    std::string_view VoidsJournalled;  // codes of the journal entries it takes back (two digits each)
};

[[nodiscard]] const CProcessingRow& ProcessingRow(EProcessing code);
[[nodiscard]] std::string_view ProcessingCodeText(EProcessing code);
[[nodiscard]] std::string_view ProcessingName(EProcessing code);

// One host request text, taken apart.
struct CHostRequest {
    std::string EntryMode;    // "25" swiped, "26" keyed
    std::string Bin;          // six digits
    std::string MerchantId;   // 1 to 16 characters
    std::string Sequence;     // six digits, echoed as the answer's tag
    std::string AccountData;  // Track2 or account "=" expiry
    std::string Account;      // the digits before "="
    std::string AmountText;   // cents as digits; empty for Balance
    std::string Carry;        // the three characters the gateway carries
    EProcessing Code = EProcessing::Balance;
};

enum class EParse {
    Ok,        // every field as defined
    Invalid,   // malformed, but a sequence number was found to answer with
    Untagged,  // malformed and no sequence number: nothing can be answered
};

struct CParseResult {
    EParse Status = EParse::Untagged;
    CHostRequest Request;  // complete only when Status is Ok
    std::string Sequence;  // set for Ok and Invalid
    std::string Carry;     // set when the carry field could be read
    std::string Why;       // reason for Invalid and Untagged
};

[[nodiscard]] CParseResult ParseHostRequest(std::string_view text);

[[nodiscard]] bool IsDigits(std::string_view text);

}  // namespace vornique::vede
