// Request intake: envelope, decryption, body split, validation, and what the
// client front end does with the result (masked log line, immediate reply,
// acknowledgement, host request).

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "FuzzHarness.h"
#include "FuzzSupport.h"
#include "client/CClientHandler.h"
#include "config/CMerchantParamStore.h"
#include "crypto/CCryptoService.h"
#include "log/CTrafficLog.h"
#include "log/LogMasking.h"
#include "platform/ControlChars.h"
#include "transaction/CCmdResponse.h"
#include "transaction/CRequest.h"
#include "transaction/HostMessage.h"
#include "transaction/ResponseDocuments.h"

namespace vornique::fuzz {
namespace {

bool IsDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A kind a client can ask for: a row of the kinds table that is not a second attempt.
bool IsKnownTranCode(std::int32_t id) {
    const CTranKind* kind = FindTranKind(id);
    return kind != nullptr && kind->IsAskedForByClients();
}

// The body split written out independently: items at FS, key before the
// first "=", the last item of a key wins.
FieldMap ReferenceSplit(const std::string& body) {
    FieldMap fields;
    std::string item;
    const auto store = [&fields](const std::string& text) {
        const auto equals = text.find('=');
        if (equals != std::string::npos) fields[text.substr(0, equals)] = text.substr(equals + 1);
    };
    for (const char c : body) {
        if (c == FS) {
            store(item);
            item.clear();
        } else {
            item.push_back(c);
        }
    }
    store(item);
    return fields;
}

// What holds for any message once opened and taken as a request.
void CheckRequest(const COpenedMessage& m, const CRequest& r, const std::string& raw) {
    FUZZ_EXPECT(r.ResponseMode == ModeAccepted || r.ResponseMode == ModeCancelMarker ||
                r.ResponseMode == ModeRefused);
    const std::size_t fs = raw.find(FS);
    if (fs == std::string::npos || raw.find(STX) == std::string::npos) {
        FUZZ_EXPECT(r.Envelope.UserTraceData == raw);
    } else {
        FUZZ_EXPECT(r.Envelope.UserTraceData == raw.substr(0, fs));
    }
    if (r.ResponseMode == ModeAccepted) FUZZ_EXPECT(IsKnownTranCode(r.Fields.TranCodeId));
    if (r.ResponseMode != ModeAccepted) FUZZ_EXPECT(r.Fields.TranCodeId == TranNone);
    if (r.ResponseMode == ModeCancelMarker) FUZZ_EXPECT(r.ReturnCode == 4010);
    // Every refusal has its row in the return-code table.
    if (r.ResponseMode == ModeRefused) FUZZ_EXPECT(FindReturnCodeText(r.ReturnCode) != nullptr);
    FUZZ_EXPECT(r.Fields.TranCode == TranCodeText(r.Fields.TranCodeId));

    FUZZ_EXPECT(r.Fields.TerminalID.size() <= 24);
    FUZZ_EXPECT(r.Fields.OperatorID.size() <= 20);
    FUZZ_EXPECT(r.Fields.Memo.size() <= 20);
    FUZZ_EXPECT(r.Fields.InvoiceNo.size() <= 16);

    if (r.ResponseMode != ModeAccepted || r.Fields.TranCodeId == TranServerVersion) return;
    FUZZ_EXPECT(m.Decrypted && m.LoggedText() == m.PlainBody);
    const FieldMap fields = ReferenceSplit(m.PlainBody);
    FUZZ_EXPECT(r.Fields.TStream == "Transaction");
    FUZZ_EXPECT(r.Fields.CardType == "PrePaid");
    FUZZ_EXPECT(fields.count("MerchantID") == 1 && fields.at("MerchantID") == r.Fields.MerchantID);
    FUZZ_EXPECT(fields.count("RefNo") == 1 && fields.count("InvoiceNo") == 1);
    FUZZ_EXPECT(IsDigits(r.Fields.PurchaseAmount) && r.Fields.PurchaseAmount == r.Fields.AuthorizeAmount);
    const CTranKind* kind = FindTranKind(r.Fields.TranCodeId);
    FUZZ_EXPECT(kind != nullptr && kind->Stream == ETranStream::Transaction);
    if (kind != nullptr && kind->Amount == EAmountRule::AboveZero) FUZZ_EXPECT(AmountValue(r.Fields.AuthorizeAmount) > 0);
    if (kind != nullptr && kind->RequiresAuthCode) FUZZ_EXPECT(fields.count("AuthCode") == 1);
    FUZZ_EXPECT(r.Fields.ExpDate.size() == 4);
    FUZZ_EXPECT(r.Fields.AccountData.size() >= 4);
    if (r.Fields.EntryMode) {
        FUZZ_EXPECT(fields.count("Track2") == 1 && r.Fields.AccountData == fields.at("Track2"));
    } else {
        FUZZ_EXPECT(r.Fields.AccountData == r.Fields.AcctNo + "=" + r.Fields.ExpDate);
    }
}

// The steps of the client front end after the message is opened, on a copy.
void CheckIntake(const COpenedMessage& m, CRequest r) {
    const std::string& body = m.LoggedText();
    const std::string masked = MaskRequestText(body);
    FUZZ_EXPECT(masked.size() == body.size());
    for (std::size_t i = 0; i < masked.size() && i < body.size(); ++i) {
        FUZZ_EXPECT(masked[i] == body[i] || masked[i] == 'X');
    }
    (void)MaskLogEntry("Request ->[" + masked + "] from 127.0.0.1:0007");

    CReplyBuilder replies(CCryptoService::Instance(), CTrafficLog::Instance());
    if (r.ResponseMode == ModeRefused) {
        const std::int32_t code = r.ReturnCode;
        const CReply reply = replies.Error(r, code);
        FUZZ_EXPECT(IsFrame(reply.Frame, false));
        FUZZ_EXPECT(reply.ReturnCode == code && r.ReturnCode == code);
        return;
    }
    if (r.Fields.TranCodeId == TranServerVersion) {
        // Encrypted, or the clear 4020 frame when the key does not encrypt.
        const CReply reply = replies.ServerVersion(r);
        std::string hex;
        if (reply.ReturnCode == 4020) {
            FUZZ_EXPECT(IsFrame(reply.Frame, false));
        } else {
            FUZZ_EXPECT(r.ResponseMode == ModeAccepted && reply.ReturnCode == 500000 &&
                        IsFrame(reply.Frame, true, &hex));
        }
        return;
    }
    if (r.ResponseMode == ModeAccepted) {
        FUZZ_EXPECT(IsFrame(BuildQueuedReply(r.Envelope, 0), false));
        r.SequenceNo = 7;
        FUZZ_EXPECT(r.BuildHostRequest(CMerchantParamStore::Instance().GetParams(), "000"));
        const std::string& host = r.HostRequest;
        FUZZ_EXPECT(!host.empty() && host.back() == FS);
        FUZZ_EXPECT(HostAnswerTag(host + "x") == r.Fields.AccountData);

        // An approved host answer: the reply document carries the request's
        // fields as the client sent them, masked and formatted.
        r.Answer = ParseHostAnswer(std::string("AA0250614103000001000000") + FS + "APPROVED" + FS + "000007" + FS + "3766" +
                         FS + "H3V8QJ");
        r.State = r.Answer.Approved ? AnsweredApproved : AnsweredDeclined;
        const std::optional<CReply> reply = replies.Final(r);
        // The reply is logged and the entry freed on the writer's thread;
        // waiting keeps this input's allocations balanced for the leak check.
        (void)CTrafficLog::Instance().Flush(Ms(1000));
        FUZZ_EXPECT(r.Answer.Approved);
        std::string hex;
        std::string document;
        if (!reply.has_value()) {
            FUZZ_EXPECT(!"an answered request has no final reply");
        } else if (reply->ReturnCode == 4020) {
            // A key block that imports for the request but not for the reply cannot be.
            FUZZ_EXPECT(!"an accepted request's reply failed to encrypt");
        } else if (r.Envelope.KeyBlock == ServerCrypto().KeyBlockHex) {
            FUZZ_EXPECT(IsFrame(reply->Frame, true, &hex));
            FUZZ_EXPECT(OpenWithRequestKey(hex, document) && document == BuildAnswerDocument(r));
            if (!r.Fields.AcctNo.empty()) {
                FUZZ_EXPECT(document.find("<AcctNo>" + MaskAccount(r.Fields.AcctNo) + "</AcctNo>") != std::string::npos);
            }
        } else {
            FUZZ_EXPECT(IsFrame(reply->Frame, true));
        }
    }
}

std::string RunRequest(const std::string& raw) {
    const COpenedMessage message = OpenMessage(raw, CCryptoService::Instance());
    const CRequest request = CRequest::FromMessage(message);
    CheckRequest(message, request, raw);
    CheckIntake(message, request);
    return message.LoggedText();
}

// A mode "2" envelope split into its parts; false unless it has the client's
// layout with the fixed request key.
struct CSealedParts {
    std::size_t Stx = 0;
    std::size_t Dc1 = 0;
    std::string Plain;
};

bool SplitSealed(const std::string& envelope, CSealedParts& parts) {
    const std::size_t fs = envelope.find(FS);
    const std::size_t stx = envelope.find(STX);
    const std::size_t dc1 = envelope.find(DC1);
    if (fs == std::string::npos || stx != fs + 2 || envelope[fs + 1] != '2' || dc1 == std::string::npos ||
        dc1 < stx) {
        return false;
    }
    const std::size_t dc2 = envelope.find(DC2, dc1 + 1);
    if (dc2 == std::string::npos || envelope.compare(dc1 + 1, dc2 - dc1 - 1, ServerCrypto().KeyBlockHex) != 0) {
        return false;
    }
    if (!OpenWithRequestKey(std::string_view(envelope).substr(stx + 1, dc1 - stx - 1), parts.Plain)) return false;
    parts.Stx = stx;
    parts.Dc1 = dc1;
    return true;
}

}  // namespace

int FuzzRequestEnvelope(const std::uint8_t* data, std::size_t size) {
    (void)ServerCrypto();
    (void)RunRequest(ToText(data, size));
    return 0;
}

// Input: one byte of envelope choices, then the body in clear. The body is
// sealed with the fixed request key, so every input reaches validation.
int FuzzRequestBody(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const CServerCrypto& crypto = ServerCrypto();
    const std::uint8_t choices = data[0];
    const std::string body = ToText(data + 1, size - 1);
    const std::string trace = (choices & 4) != 0 ? std::string("LANE-07 ") + std::to_string(choices) : std::string();
    const std::string cipher = SealWithRequestKey(body);

    std::string raw;
    const int placement = choices & 3;
    switch (placement) {
        case 0:  // the client's layout
            raw = Envelope(trace, '2', cipher, crypto.KeyBlockHex);
            break;
        case 1:  // key block ahead of STX: the body shifts and decryption fails
            raw = trace + FS + '2' + DC1 + crypto.KeyBlockHex + DC2 + STX + cipher;
            break;
        case 2:  // no key block
            raw = trace + FS + '2' + STX + cipher;
            break;
        default:  // a key block of odd length
            raw = Envelope(trace, '2', cipher, crypto.KeyBlockHex.substr(1));
            break;
    }

    const COpenedMessage message = OpenMessage(raw, CCryptoService::Instance());
    const CRequest request = CRequest::FromMessage(message);
    FUZZ_EXPECT(message.RawMessage == raw);
    CheckRequest(message, request, raw);
    if (crypto.Ready) {
        if (placement == 0 && !body.empty()) {
            // Decrypted, and cut at a zero byte as a C string would be.
            FUZZ_EXPECT(request.ReturnCode != 4010 && request.ReturnCode != 4011);
            FUZZ_EXPECT(message.LoggedText() == body.substr(0, body.find('\0')));
            FUZZ_EXPECT(SplitBody(message.LoggedText()) == ReferenceSplit(message.LoggedText()));
        } else if (placement == 1) {
            // The shifted body decrypts to noise (or nothing), never to a request.
            FUZZ_EXPECT(request.ResponseMode == ModeRefused);
        } else if (placement != 0) {
            FUZZ_EXPECT(request.ResponseMode == ModeRefused && request.ReturnCode == 4011);
        }
    }
    CheckIntake(message, request);

    if (request.Fields.TranCodeId == TranServerVersion && request.ResponseMode == ModeAccepted && crypto.Ready) {
        // The encrypted reply opens with the request's key to the version document.
        CReplyBuilder replies(CCryptoService::Instance(), CTrafficLog::Instance());
        std::string hex;
        std::string document;
        FUZZ_EXPECT(IsFrame(replies.ServerVersion(request).Frame, true, &hex));
        FUZZ_EXPECT(OpenWithRequestKey(hex, document) && document == BuildServerVersionDocument(request.Envelope));
    }
    return 0;
}

std::size_t MutateRequestEnvelope(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned int seed,
                                  MutateFunction mutate) {
    std::minstd_rand random(seed);
    CSealedParts parts;
    const std::string envelope = ToText(data, size);
    if (random() % 3 == 0 || !ServerCrypto().Ready || !SplitSealed(envelope, parts)) {
        return mutate(data, size, maxSize);
    }
    const std::size_t kept = (parts.Stx + 1) + (size - parts.Dc1);
    if (maxSize <= kept + 2) return mutate(data, size, maxSize);
    const std::size_t maxPlain = (maxSize - kept) / 2;
    std::string plain = parts.Plain;
    if (plain.size() > maxPlain) plain.resize(maxPlain);
    if (plain.empty()) plain = "T";
    const std::size_t used = plain.size();
    plain.resize(maxPlain);
    const std::size_t length = mutate(reinterpret_cast<std::uint8_t*>(plain.data()), used, maxPlain);
    plain.resize(std::min(length, maxPlain));

    const std::string rebuilt =
        envelope.substr(0, parts.Stx + 1) + SealWithRequestKey(plain) + envelope.substr(parts.Dc1);
    if (rebuilt.size() > maxSize) return mutate(data, size, maxSize);
    std::memcpy(data, rebuilt.data(), rebuilt.size());
    return rebuilt.size();
}

}  // namespace vornique::fuzz
