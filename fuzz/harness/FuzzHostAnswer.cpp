// The host answer: the tag match helpers the answer callback uses,
// ParseHostResponse with the reply it finishes, and the NoNSFSale second
// attempt that a declined answer may start.

#include <string>

#include "FuzzHarness.h"
#include "FuzzSupport.h"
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
    CRequest request;
    request.SetRequestText(Envelope("LANE-04", '2', SealWithRequestKey(SaleBody(tranCode)), ServerCrypto().KeyBlockHex));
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
    if (carry.has_value()) FUZZ_EXPECT(*carry == answer.substr(15, 3));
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
    if (mode == 3) request.KeyBlock = "00";
    const bool encrypted = ServerCrypto().Ready && request.ResponseMode == ModeAccepted && mode == 0;

    const bool wasAccepted = request.ResponseMode == ModeAccepted;
    request.HostResponse = answer;
    request.ParseHostResponse();
    // The reply of an accepted request is logged; the entry is freed on the
    // writer's thread. Waiting for it keeps this input's allocations balanced,
    // which spares libFuzzer a leak scan after every such input.
    if (wasAccepted) (void)CTrafficLog::Instance().Flush(Ms(1000));

    FUZZ_EXPECT(request.Approved == request.Captured);
    if (answer.size() < MinHostAnswerLength) {
        FUZZ_EXPECT(request.ReturnCode == 4001 && !request.Approved);
        FUZZ_EXPECT(request.ResponseMode == ModeRefused && IsFrame(request.FinalReply, false));
        return 0;
    }
    FUZZ_EXPECT(request.Approved == (answer.compare(0, 2, "AA") == 0));
    FUZZ_EXPECT(request.HostResponseCode.size() <= 2);
    FUZZ_EXPECT(request.HostAuthCode.size() <= 6);
    FUZZ_EXPECT(request.HostRefNo.size() <= 8);
    if (request.Approved) FUZZ_EXPECT(request.HostText1.size() == 6 && request.HostText2.size() == 6);
    if (CountFs(answer) >= 4) FUZZ_EXPECT(request.HostBalance == Field(answer, 4));

    if (encrypted) {
        std::string hex;
        std::string document;
        FUZZ_EXPECT(IsFrame(request.FinalReply, true, &hex));
        FUZZ_EXPECT(OpenWithRequestKey(hex, document) && document == request.BuildAnswerDocument());
    } else if (mode == 3) {
        FUZZ_EXPECT(request.ResponseMode == ModeRefused && IsFrame(request.FinalReply, false));
    } else if (mode == 1) {
        FUZZ_EXPECT(request.FinalReply.empty());
    }

    if (!request.Approved && NeedsSecondAttempt(request)) {
        FUZZ_EXPECT(request.TranCodeId == TranNoNSFSale && request.HostResponseCode == "06");
        const std::int64_t balance = AmountValue(request.HostBalance);
        FUZZ_EXPECT(balance > 0 && balance < AmountValue(request.AuthorizeAmount));
        CRequest second = MakeSecondAttempt(request);
        FUZZ_EXPECT(second.TranCodeId == TranNoNSFSecond && second.State == Queued);
        FUZZ_EXPECT(second.AuthorizeAmount == AmountDigits(request.HostBalance));
        FUZZ_EXPECT(second.PurchaseAmount == request.PurchaseAmount && second.HostResponse.empty());
        const auto carry = HostAnswerCarryCode(answer);
        FUZZ_EXPECT(second.BuildHostRequest(carry.value_or("000")));
        const std::string tail = std::string("02") + FS;
        FUZZ_EXPECT(second.HostRequest.size() > tail.size() &&
                    second.HostRequest.compare(second.HostRequest.size() - tail.size(), tail.size(), tail) == 0);
    }
    return 0;
}

}  // namespace vornique::fuzz
