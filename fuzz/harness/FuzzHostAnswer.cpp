// The host answer: the tag match helpers the answer callback uses,
// ParseHostAnswer with the final reply built from it, and the NoNSFSale
// second attempt that a declined answer may start.

#include <optional>
#include <string>

#include "FuzzHarness.h"
#include "FuzzSupport.h"
#include "config/CMerchantParamStore.h"
#include "crypto/CCryptoService.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"
#include "transaction/CRequest.h"
#include "transaction/HostMessage.h"
#include "transaction/ResponseDocuments.h"

namespace vornique::fuzz {
namespace {

std::string SaleBody(const char* tranCode) {
    std::string body = "TStream=Transaction|MerchantID=M100200|TerminalID=LANE-04|OperatorID=OP17|TranType=PrePaid|"
                       "InvoiceNo=000123|RefNo=000123|TranCode=";
    body += tranCode;
    body += "|AcctNo=6000111122223333|ExpDate=1227|Purchase=25.99|AuthCode=123456|Memo=Gift shop";
    for (char& c : body) {
        if (c == '|') c = FS;
    }
    return body;
}

// An accepted request as intake leaves it, sealed with the fixed request key.
CRequest Accepted(const char* tranCode) {
    const COpenedMessage message = OpenMessage(
        Envelope("LANE-04", '2', SealWithRequestKey(SaleBody(tranCode)), ServerCrypto().KeyBlockHex),
        CCryptoService::Instance());
    CRequest request = CRequest::FromMessage(message);
    request.ClientName = "127.0.0.1:0007";
    request.SequenceNo = 42;
    request.State = SentToHost;
    return request;
}

std::size_t CountFs(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) count += c == FS ? 1 : 0;
    return count;
}

std::string Field(const std::string& text, std::size_t number) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < number; ++i) {
        start = text.find(FS, start);
        if (start == std::string::npos) return {};
        ++start;
    }
    const std::size_t end = text.find(FS, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void CheckTagHelpers(const std::string& answer) {
    const std::string tag = HostAnswerTag(answer);
    FUZZ_EXPECT(tag == (CountFs(answer) >= 3 ? Field(answer, 3) : std::string()));
    const auto sequence = HostAnswerSequenceNo(tag);
    if (tag.size() < 6) FUZZ_EXPECT(!sequence.has_value());
    if (sequence.has_value()) {
        FUZZ_EXPECT(*sequence >= 0 && *sequence <= 999999);
        FUZZ_EXPECT(AmountValue(tag.substr(tag.size() - 6)) == *sequence);
    }
    const auto carry = HostAnswerCarryCode(answer);
    FUZZ_EXPECT(carry.has_value() == (answer.size() > 18));
    if (carry.has_value()) {
        FUZZ_EXPECT(carry->Code.size() == 3 && carry->Code.find(FS) == std::string::npos);
        FUZZ_EXPECT(carry->Code == (carry->Usable ? answer.substr(15, 3) : std::string(InitialCarryCode)));
    }
}

}  // namespace

// Input: one byte of request choices (bits 0-1: 0 accepted, 1 cancel marker,
// 2 refused, 3 accepted with a key block that does not open; bits 2-3:
// Sale, NoNSFSale, Balance, VoidSale), then the host's answer.
int FuzzHostAnswer(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t choices = data[0];
    const std::string answer = ToText(data + 1, size - 1);
    CheckTagHelpers(answer);

    static const char* const Codes[] = {"Sale", "NoNSFSale", "Balance", "VoidSale"};
    static const CRequest Templates[] = {Accepted(Codes[0]), Accepted(Codes[1]), Accepted(Codes[2]),
                                         Accepted(Codes[3])};
    CRequest request = Templates[(choices >> 2) & 3];
    const int mode = choices & 3;
    if (mode == 1) request.ResponseMode = ModeCancelMarker;
    if (mode == 2) request.ResponseMode = ModeRefused;
    if (mode == 3) request.Envelope.KeyBlock = "00";
    const bool encrypted = ServerCrypto().Ready && request.ResponseMode == ModeAccepted && mode == 0;

    // As the host link leaves an entry it sent: answered, approved or not. A
    // cancel marker is never sent; it stays queued.
    request.Answer = ParseHostAnswer(answer);
    const bool sent = request.ResponseMode == ModeAccepted;
    if (sent) request.State = request.Answer.Approved ? AnsweredApproved : AnsweredDeclined;
    if (mode == 1) request.State = Queued;
    CReplyBuilder replies(CCryptoService::Instance(), CTrafficLog::Instance());
    // A refused request is answered at once with its error; an entry with the
    // final reply its state calls for.
    const std::optional<CReply> reply =
        mode == 2 ? std::optional<CReply>(replies.Error(request, request.ReturnCode)) : replies.Final(request);
    // The reply of an accepted request is logged; the entry is freed on the
    // writer's thread. Waiting for it keeps this input's allocations balanced,
    // which spares libFuzzer a leak scan after every such input.
    if (sent) (void)CTrafficLog::Instance().Flush(Ms(1000));

    FUZZ_EXPECT(request.Answer.Raw == answer);
    FUZZ_EXPECT(request.Answer.Approved == request.Answer.Captured);
    if (mode == 1) {
        // A cancel marker is never answered.
        FUZZ_EXPECT(!reply.has_value());
        request.State = Finished;
        FUZZ_EXPECT(!replies.Final(request).has_value());
    } else if (mode == 2) {
        FUZZ_EXPECT(reply.has_value() && IsFrame(reply->Frame, false));
    }
    if (answer.size() < MinHostAnswerLength) {
        FUZZ_EXPECT(request.Answer.TooShort && !request.Answer.Approved);
        if (sent) FUZZ_EXPECT(reply.has_value() && reply->ReturnCode == 4001 && IsFrame(reply->Frame, false));
        return 0;
    }
    FUZZ_EXPECT(!request.Answer.TooShort);
    FUZZ_EXPECT(request.Answer.Approved == (answer.compare(0, 2, "AA") == 0));
    FUZZ_EXPECT(request.Answer.ResponseCode.size() <= 2);
    FUZZ_EXPECT(request.Answer.AuthCode.size() <= 6);
    FUZZ_EXPECT(request.Answer.RefNo.size() <= 8);
    if (request.Answer.Approved) FUZZ_EXPECT(request.Answer.Text1.size() == 6 && request.Answer.Text2.size() == 6);
    if (CountFs(answer) >= 4) FUZZ_EXPECT(request.Answer.Balance == Field(answer, 4));

    if (encrypted) {
        std::string hex;
        std::string document;
        FUZZ_EXPECT(reply.has_value() && reply->ReturnCode == 0 && IsFrame(reply->Frame, true, &hex));
        FUZZ_EXPECT(OpenWithRequestKey(hex, document) && document == BuildAnswerDocument(request));
    } else if (mode == 3) {
        // A key block that does not open: the clear 4020 frame, the entry as it was.
        FUZZ_EXPECT(reply.has_value() && reply->ReturnCode == 4020 && IsFrame(reply->Frame, false));
        FUZZ_EXPECT(request.ResponseMode == ModeAccepted && request.Envelope.KeyBlock == "00");
    }

    if (!request.Answer.Approved && NeedsSecondAttempt(request)) {
        FUZZ_EXPECT(request.Fields.TranCodeId == TranNoNSFSale && request.Answer.ResponseCode == "06");
        const std::int64_t balance = AmountValue(request.Answer.Balance);
        FUZZ_EXPECT(balance > 0 && balance < AmountValue(request.Fields.AuthorizeAmount));
        CRequest second = MakeSecondAttempt(request);
        FUZZ_EXPECT(second.Fields.TranCodeId == TranNoNSFSecond && second.State == Queued);
        FUZZ_EXPECT(second.Fields.AuthorizeAmount == AmountDigits(request.Answer.Balance));
        FUZZ_EXPECT(second.Fields.PurchaseAmount == request.Fields.PurchaseAmount && second.Answer.Raw.empty());
        const auto carry = HostAnswerCarryCode(answer);
        FUZZ_EXPECT(second.BuildHostRequest(CMerchantParamStore::Instance().GetParams(),
                                            carry ? carry->Code : std::string(InitialCarryCode)));
        const std::string tail = std::string("02") + FS;
        FUZZ_EXPECT(second.HostRequest.size() > tail.size() &&
                    second.HostRequest.compare(second.HostRequest.size() - tail.size(), tail.size(), tail) == 0);
    }
    return 0;
}

}  // namespace vornique::fuzz
