/*
 * Takes a host request text apart into a CHostRequest, checking the fields in order and stopping
 * at the first failure with a short reason. The text is split at FieldSeparator, and the sequence
 * and carry are read before any check, so a malformed request can still be answered with its own
 * tag. The Codes table is the one list of processing codes: parsing looks a code up by its two
 * wire digits, and ProcessingRow looks it up by the enum.
 */
#include "vede/sim/HostRequest.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vornique::vede {

namespace {

// "*" "F" "NV" "000" "0": the fixed start of every request.
constexpr std::string_view RequestStart = "*FNV0000";
constexpr std::string_view ApplicationId = "KQ73HTWD";
// 25 characters: request start (offsets 0..7), entry mode (8..9), a '0' (10), application id
// (11..18) and BIN (19..24). The merchant id follows, so a whole header is 26 to 41 characters
// long.
constexpr std::size_t HeaderLength = 8 + 2 + 1 + 8 + 6;  // up to the merchant id
constexpr std::size_t MaxMerchantId = 16;
constexpr std::size_t MaxAccount = 19;

// A void travels with the code of the opposite movement: a credit may take
// back a debit, a debit a credit or a reload.
constexpr std::array<CProcessingRow, 6> Codes{{
    {EProcessing::Issue, "01", "issue", EHostAmount::ZeroAllowed, ""},
    {EProcessing::Debit, "02", "debit", EHostAmount::AboveZero, "0604"},
    {EProcessing::VoidIssue, "03", "void-issue", EHostAmount::ZeroAllowed, "01"},
    {EProcessing::Reload, "04", "reload", EHostAmount::AboveZero, ""},
    {EProcessing::Balance, "05", "balance", EHostAmount::None, ""},
    {EProcessing::Credit, "06", "credit", EHostAmount::AboveZero, "02"},
}};

// n separators give n+1 parts. A text that ends with a separator yields an empty last part, which
// the parser requires.
std::vector<std::string_view> SplitAtSeparator(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(FieldSeparator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool IsPrintable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
}

CParseResult Fail(CParseResult result, std::string why) {
    // Without a sequence there is nothing to tag an answer with, so the result is Untagged. Fields
    // read so far stay in the result.
    result.Status = result.Sequence.empty() ? EParse::Untagged : EParse::Invalid;
    result.Why = std::move(why);
    return result;
}

// The account is the text before "=", without a Track2 start sentinel.
std::string AccountOf(std::string_view accountData) {
    std::string_view account = accountData.substr(0, accountData.find('='));
    if (!account.empty() && account.front() == ';') account.remove_prefix(1);
    return std::string(account);
}

}  // namespace

const CProcessingRow& ProcessingRow(EProcessing code) {
    for (const auto& entry : Codes)
        if (entry.Code == code) return entry;
    // Each of the six enumerators has a row, so this line is reached only by a value outside them.
    return Codes[0];
}

std::string_view ProcessingCodeText(EProcessing code) { return ProcessingRow(code).Text; }

std::string_view ProcessingName(EProcessing code) { return ProcessingRow(code).Name; }

bool IsDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

CParseResult ParseHostRequest(std::string_view text) {
    CParseResult result;
    const std::vector<std::string_view> parts = SplitAtSeparator(text);

    // Read before the field count check, so a request with the wrong number of fields but a
    // six-digit second field still ends as Invalid with that sequence, not as Untagged.
    if (parts.size() >= 2 && parts[1].size() == 6 && IsDigits(parts[1])) result.Sequence = std::string(parts[1]);
    if (parts.size() >= 5 && parts[4].size() >= 3) result.Carry = std::string(parts[4].substr(0, 3));

    // Five fields, each closed by a separator, so the text after the last one is empty.
    if (parts.size() != 6 || !parts[5].empty()) return Fail(std::move(result), "field count");
    if (result.Sequence.empty()) return Fail(std::move(result), "sequence number");

    CHostRequest& request = result.Request;
    const std::string_view header = parts[0];
    // The lower bound ensures at least one merchant id character and keeps the fixed offsets read
    // below within the header.
    if (header.size() < HeaderLength + 1 || header.size() > HeaderLength + MaxMerchantId)
        return Fail(std::move(result), "header length");
    if (header.substr(0, RequestStart.size()) != RequestStart) return Fail(std::move(result), "request start");
    request.EntryMode = std::string(header.substr(8, 2));
    if (request.EntryMode != "25" && request.EntryMode != "26") return Fail(std::move(result), "entry mode");
    if (header[10] != '0') return Fail(std::move(result), "header");
    if (header.substr(11, ApplicationId.size()) != ApplicationId) return Fail(std::move(result), "application id");
    request.Bin = std::string(header.substr(19, 6));
    if (!IsDigits(request.Bin)) return Fail(std::move(result), "BIN");
    request.MerchantId = std::string(header.substr(HeaderLength));
    if (!IsPrintable(request.MerchantId)) return Fail(std::move(result), "merchant id");

    request.Sequence = result.Sequence;

    request.AccountData = std::string(parts[2]);
    // A Track2 field such as ";digits=expiry" gives the digits without the ';'. The whole field,
    // expiry included, must still be printable.
    request.Account = AccountOf(parts[2]);
    if (!IsDigits(request.Account) || request.Account.size() > MaxAccount || !IsPrintable(parts[2]))
        return Fail(std::move(result), "account");

    request.AmountText = std::string(parts[3]);
    // An empty amount passes. Only printability is checked here, not whether the amount is digits
    // or above zero.
    if (!request.AmountText.empty() && !IsPrintable(request.AmountText)) return Fail(std::move(result), "amount");

    const std::string_view tail = parts[4];
    // Six characters: carry (0..2), a '0', then the two-digit processing code. For example,
    // "ABC002" gives carry "ABC" and Debit.
    if (tail.size() != 6 || !IsPrintable(tail.substr(0, 3)) || tail[3] != '0') return Fail(std::move(result), "code field");
    request.Carry = std::string(tail.substr(0, 3));
    const std::string_view codeText = tail.substr(4, 2);
    const auto found = std::find_if(Codes.begin(), Codes.end(), [&](const CProcessingRow& c) { return c.Text == codeText; });
    if (found == Codes.end()) return Fail(std::move(result), "processing code");
    request.Code = found->Code;

    result.Status = EParse::Ok;
    return result;
}

}  // namespace vornique::vede
