/*
 * Builds the text sent to the host for a request and reads the host's FS-separated answers back.
 * BuildHostRequest lays out a header, the six-digit SequenceNo, the account data, the amount and
 * the carry code. HostAnswerTag and HostAnswerSequenceNo take that number back out of an answer's
 * third field so the answer can be matched. HostAnswerCarryCode yields the code for the next
 * request, and ParseHostAnswer fills a CHostAnswer. NeedsSecondAttempt and MakeSecondAttempt turn
 * an insufficient-funds decline into a new queued request for the balance.
 */
#include "transaction/HostMessage.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "config/CMerchantParamStore.h"
#include "platform/ControlChars.h"
#include "transaction/CCmdResponse.h"
#include "transaction/CRequest.h"

namespace vornique {

namespace {

constexpr std::size_t MatchDigits = 6;
constexpr std::size_t CarryOffset = 15;
constexpr std::size_t CarryLength = 3;
// Offsets 15..17 need only 18 characters, but the answer must be longer than that.
constexpr std::size_t CarryMinAnswer = 19;  // "longer than 18 characters"
constexpr const char* ApprovedCode = "AA";
constexpr const char* InsufficientFundsCode = "06";

std::string LastChars(const std::string& text, std::size_t n) {
    return text.size() <= n ? text : text.substr(text.size() - n);
}

// Each FS closes a field, even an empty one; the text after the last FS is a
// field only when it is not empty.
std::map<int, std::string> SplitAnswerFields(const std::string& answer) {
    std::map<int, std::string> fields;
    int number = 1;
    std::string current;
    for (char c : answer) {
        if (c == FS) {
            fields[number++] = std::move(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // E.g. "AA1" FS FS "x" gives 1 to "AA1", 2 to "" and 3 to "x", while "a" FS gives field 1
    // alone.
    if (!current.empty()) fields[number] = std::move(current);
    return fields;
}

}  // namespace

// Returns the same text SplitAnswerFields would number 3, without splitting the rest of the
// answer.
std::string HostAnswerTag(std::string_view answer) {
    const auto first = answer.find(FS);
    if (first == std::string_view::npos) return {};
    const auto second = answer.find(FS, first + 1);
    if (second == std::string_view::npos) return {};
    const auto third = answer.find(FS, second + 1);
    if (third == std::string_view::npos) return {};
    return std::string(answer.substr(second + 1, third - second - 1));
}

std::optional<std::int32_t> HostAnswerSequenceNo(std::string_view tag) {
    if (tag.size() < MatchDigits) return std::nullopt;
    std::int32_t number = 0;
    // E.g. tag "XY000042" reads its last six characters as 42. The result is at most 999999, which
    // fits the int32.
    for (char c : tag.substr(tag.size() - MatchDigits)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

std::optional<CCarryCodeRead> HostAnswerCarryCode(std::string_view answer) {
    if (answer.size() < CarryMinAnswer) return std::nullopt;
    const std::string_view code = answer.substr(CarryOffset, CarryLength);
    // Its meaning is the host's, but it goes into the next, unrelated
    // request: a control byte there (an answer whose fields shifted) would
    // spoil that request, so the code starts over instead.
    const bool printable =
        std::all_of(code.begin(), code.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    if (!printable) return CCarryCodeRead{InitialCarryCode, false};
    return CCarryCodeRead{std::string(code), true};
}

std::string_view ProcessingCode(std::int32_t tranCodeId) {
    const CTranKind* kind = FindTranKind(tranCodeId);
    return kind == nullptr ? std::string_view{} : kind->ProcessingCode;
}

bool CRequest::BuildHostRequest(const CMerchantParamSet& params, const std::string& carryCode) {
    const CTranKind* kind = FindTranKind(Fields.TranCodeId);
    if (kind == nullptr || kind->ProcessingCode.empty()) return false;
    const std::string_view processingCode = kind->ProcessingCode;

    char sequence[16];
    // The buffer is wide enough for any int. "%06d" pads SequenceNo 42 to "000042", the six digits
    // an answer's tag is read back by.
    std::snprintf(sequence, sizeof sequence, "%06d", static_cast<int>(SequenceNo));

    std::string text;
    text.reserve(64 + Fields.AccountData.size() + Fields.AuthorizeAmount.size());
    text += "*F";
    text += "NV";
    text += "000";
    text += "0";
    text += Fields.EntryMode ? "25" : "26";
    text += "0";
    text += HostApplicationId;
    text += params.GetValue(ParamAssignedBin);
    text += params.GetValue(ParamMerchantTerminalId);
    text += FS;
    text += sequence;
    text += FS;
    text += Fields.AccountData;
    text += FS;
    // A kind that moves no money sends an empty amount, but the FS stays so the later fields keep
    // their places.
    if (kind->MovesMoney()) text += Fields.AuthorizeAmount;
    text += FS;
    // Pads or trims the carry code to three characters: "7" becomes "007" and "ABCD" becomes
    // "BCD".
    text += LastChars("000" + carryCode, CarryLength);
    text += "0";
    text += processingCode;
    text += FS;
    // HostRequest is replaced only once the text is complete; a false return leaves the earlier
    // text in place.
    HostRequest = std::move(text);
    return true;
}

CHostAnswer ParseHostAnswer(const std::string& answer) {
    CHostAnswer parsed;
    parsed.Raw = answer;
    if (answer.size() < MinHostAnswerLength) {
        parsed.TooShort = true;
        return parsed;
    }

    const auto fields = SplitAnswerFields(answer);
    const auto field = [&fields](int number) -> const std::string* {
        auto it = fields.find(number);
        return it == fields.end() ? nullptr : &it->second;
    };

    // The balance is read from field 4 whatever the response code, so a decline can still report
    // it for a second attempt.
    if (const std::string* balance = field(4)) parsed.Balance = *balance;
    const std::string* first = field(1);
    // A field 1 shorter than two characters gives a shorter code, which cannot equal "AA".
    if (first != nullptr) parsed.ResponseCode = first->substr(0, 2);

    if (parsed.ResponseCode == ApprovedCode) {
        parsed.Approved = true;
        parsed.Captured = true;
        // Positions of the whole answer, which the length check above covers.
        parsed.Text1 = answer.substr(3, 6);
        parsed.Text2 = answer.substr(9, 6);
        // RefNo is the last eight characters of field 1 and AuthCode the last six of field 5.
        // Either stays empty when its field is absent.
        parsed.RefNo = LastChars(*first, 8);
        if (const std::string* text = field(2)) parsed.Text = *text;
        if (const std::string* auth = field(5)) parsed.AuthCode = LastChars(*auth, 6);
    } else if (const std::string* text = field(2)) {
        parsed.Text = *text;
    }
    return parsed;
}

bool NeedsSecondAttempt(const CRequest& declined) {
    const CTranKind* kind = FindTranKind(declined.Fields.TranCodeId);
    // Only an accepted request of a kind with a RetriedAs kind is retried.
    if (kind == nullptr || kind->RetriedAs == TranNone || declined.ResponseMode != ModeAccepted) return false;
    if (declined.Answer.ResponseCode != InsufficientFundsCode) return false;
    const std::int64_t balance = AmountValue(declined.Answer.Balance);
    // The balance must cover part of the amount but not all of it. With AuthorizeAmount "2500", a
    // balance of "1000" gives 0 < 1000 < 2500, so it is retried; a balance of 0, or of 2500 or
    // more, is not.
    return balance > 0 && balance < AmountValue(declined.Fields.AuthorizeAmount);
}

CRequest MakeSecondAttempt(const CRequest& declined) {
    // Starts from a full copy, so the envelope, client, SequenceNo and PurchaseAmount carry over.
    // Only the kind, the amount and the per-exchange state below change.
    CRequest next = declined;
    const CTranKind* kind = FindTranKind(declined.Fields.TranCodeId);
    next.Fields.TranCodeId = kind != nullptr ? kind->RetriedAs : TranNone;
    next.Fields.TranCode = TranCodeText(next.Fields.TranCodeId);
    // The balance becomes the new amount as digits, e.g. "10.00" gives "1000".
    next.Fields.AuthorizeAmount = AmountDigits(declined.Answer.Balance);
    // The declined answer belongs to the first request; this one has none yet.
    next.Answer = CHostAnswer{};
    next.HostRequest.clear();
    next.HostErrorText.clear();
    // Nor its transaction journal row.
    next.JournalId = 0;
    next.JournalReceivedMs = 0;
    next.SentTime = 0;
    next.State = Queued;
    return next;
}

}  // namespace vornique
