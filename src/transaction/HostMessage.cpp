#include "transaction/HostMessage.h"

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
    if (!current.empty()) fields[number] = std::move(current);
    return fields;
}

}  // namespace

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
    for (char c : tag.substr(tag.size() - MatchDigits)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

std::optional<std::string> HostAnswerCarryCode(std::string_view answer) {
    if (answer.size() < CarryMinAnswer) return std::nullopt;
    return std::string(answer.substr(CarryOffset, CarryLength));
}

std::string_view ProcessingCode(std::int32_t tranCodeId) {
    const CTranKind* kind = FindTranKind(tranCodeId);
    return kind == nullptr ? std::string_view{} : kind->ProcessingCode;
}

bool CRequest::BuildHostRequest(const std::string& carryCode) {
    const CTranKind* kind = FindTranKind(TranCodeId);
    if (kind == nullptr || kind->ProcessingCode.empty()) return false;
    const std::string_view processingCode = kind->ProcessingCode;

    const CMerchantParamSet params = CMerchantParamStore::Instance().GetParams();
    char sequence[16];
    std::snprintf(sequence, sizeof sequence, "%06d", static_cast<int>(SequenceNo));

    std::string text;
    text.reserve(64 + AccountData.size() + AuthorizeAmount.size());
    text += "*F";
    text += "NV";
    text += "000";
    text += "0";
    text += EntryMode ? "25" : "26";
    text += "0";
    text += HostApplicationId;
    text += params.GetValue(ParamAssignedBin);
    text += params.GetValue(ParamMerchantTerminalId);
    text += FS;
    text += sequence;
    text += FS;
    text += AccountData;
    text += FS;
    if (kind->MovesMoney()) text += AuthorizeAmount;
    text += FS;
    text += LastChars("000" + carryCode, CarryLength);
    text += "0";
    text += processingCode;
    text += FS;
    HostRequest = std::move(text);
    return true;
}

void CRequest::ParseHostResponse() {
    Approved = false;
    Captured = false;
    // Only this answer may speak in the reply: a late second answer for the
    // same request must not leave text, balance or code of the first behind.
    HostResponseCode.clear();
    HostText.clear();
    HostAuthCode.clear();
    HostRefNo.clear();
    HostBalance.clear();
    HostText1.clear();
    HostText2.clear();

    if (HostResponse.size() < MinHostAnswerLength) {
        ReturnCode = ReturnCodes::HostAnswerTooShort;
        BuildErrorReply();
        return;
    }

    const auto fields = SplitAnswerFields(HostResponse);
    const auto field = [&fields](int number) -> const std::string* {
        auto it = fields.find(number);
        return it == fields.end() ? nullptr : &it->second;
    };

    if (const std::string* balance = field(4)) HostBalance = *balance;
    const std::string* first = field(1);
    if (first != nullptr) HostResponseCode = first->substr(0, 2);

    if (HostResponseCode == ApprovedCode) {
        Approved = true;
        Captured = true;
        // Positions of the whole answer, which the length check above covers.
        HostText1 = HostResponse.substr(3, 6);
        HostText2 = HostResponse.substr(9, 6);
        HostRefNo = LastChars(*first, 8);
        if (const std::string* text = field(2)) HostText = *text;
        if (const std::string* auth = field(5)) HostAuthCode = LastChars(*auth, 6);
    } else if (const std::string* text = field(2)) {
        HostText = *text;
    }

    FinishReply("");
}

bool NeedsSecondAttempt(const CRequest& declined) {
    // A request whose reply already failed (ResponseMode refused) is answered
    // as it stands: a second attempt of it would never be sent.
    const CTranKind* kind = FindTranKind(declined.TranCodeId);
    if (kind == nullptr || kind->RetriedAs == TranNone || declined.ResponseMode != ModeAccepted) return false;
    if (declined.HostResponseCode != InsufficientFundsCode) return false;
    const std::int64_t balance = AmountValue(declined.HostBalance);
    return balance > 0 && balance < AmountValue(declined.AuthorizeAmount);
}

CRequest MakeSecondAttempt(const CRequest& declined) {
    CRequest next = declined;
    const CTranKind* kind = FindTranKind(declined.TranCodeId);
    next.TranCodeId = kind != nullptr ? kind->RetriedAs : TranNone;
    next.TranCode = TranCodeText(next.TranCodeId);
    next.AuthorizeAmount = AmountDigits(declined.HostBalance);
    next.HostRequest.clear();
    next.HostResponse.clear();
    next.HostResponseCode.clear();
    next.HostText.clear();
    next.HostAuthCode.clear();
    next.HostRefNo.clear();
    next.HostBalance.clear();
    next.HostText1.clear();
    next.HostText2.clear();
    next.HostErrorText.clear();
    next.Approved = false;
    next.Captured = false;
    // The declined reply belongs to the first request; this one has none yet.
    next.FinalReply.clear();
    // Nor its transaction journal row.
    next.JournalId = 0;
    next.JournalReceivedMs = 0;
    next.SentTime = 0;
    next.State = Queued;
    return next;
}

}  // namespace vornique
