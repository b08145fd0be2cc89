/*
 * Builds the reply documents a request receives and frames them ready to send. The element helpers
 * write tab-indented XML lines ending in CRLF, and the Build functions join them with the document
 * header and trailer or with CCmdResponse. CReplyBuilder chooses a reply from the request's state.
 * It encrypts answers with the envelope's key block and logs host answers before encrypting them.
 * Error and queued replies are framed in clear.
 */
#include "transaction/ResponseDocuments.h"

#include <cstdio>

#include "crypto/CCryptoService.h"
#include "crypto/FrameReply.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"

namespace vornique {

namespace {

constexpr const char* ResponseBuiltLine = "Response Built [%s] for %s";
constexpr const char* QueuedFormat = "Queued:%03d:%03d";
// The first number of the acknowledgement text is a constant of the protocol.
constexpr int QueuedConstant = 45;

// Writes one line as tabs, then <tag>value</tag>, then CRLF; the value is appended unchanged.
void AddLine(std::string& out, const char* tabs, const char* tag, const std::string& value) {
    out += tabs;
    out += '<';
    out += tag;
    out += '>';
    out += value;
    out += "</";
    out += tag;
    out += ">\r\n";
}

// The test is on `stored` but `written` is what goes out, so a masked account or date appears only
// when the unmasked field is non-empty.
void AddIfNonEmpty(std::string& out, const char* tabs, const char* tag, const std::string& stored,
                   const std::string& written) {
    if (!stored.empty()) AddLine(out, tabs, tag, written);
}

}  // namespace

// Drops spaces, keeps exactly two decimals and moves the point back in. For example, "12.5"
// becomes "12.50", "12.345" is cut to "12.34", "5" becomes "0.05" and an empty string becomes
// "0.00".
std::string FormatAmount(const std::string& digits) {
    std::string text;
    text.reserve(digits.size() + 3);
    for (const char c : digits) {
        if (c != ' ') text.push_back(c);
    }
    const std::size_t dot = text.find('.');
    if (dot != std::string::npos) {
        // Pads a short fraction with zeros or cuts off any digits past the second.
        text.resize(dot + 3, '0');
    }
    std::string plain;
    plain.reserve(text.size() + 3);
    for (const char c : text) {
        if (c != '.') plain.push_back(c);
    }
    // Padding to at least three digits keeps the insert position size-2 valid and leaves one digit
    // before the point.
    if (plain.size() < 3) plain.insert(0, 3 - plain.size(), '0');
    plain.insert(plain.size() - 2, 1, '.');
    return plain;
}

std::string MaskAccount(const std::string& account) {
    if (account.size() <= 4) return account;
    // For example, "6011000000200001" becomes "XXXXXXXXXXXX0001".
    return std::string(account.size() - 4, 'X') + account.substr(account.size() - 4);
}

std::string MaskExpiry(const std::string& expiry) { return std::string(expiry.size(), 'X'); }

// Each field is written only when non-empty, except CaptureStatus and the Amount wrapper, which
// are always written; Amount may therefore be empty.
std::string TranResponseElement(const CRequest& request) {
    static constexpr const char* Two = "\t\t";
    static constexpr const char* Three = "\t\t\t";
    std::string out;
    out.reserve(600);
    out += "\t<TranResponse>\r\n";
    AddIfNonEmpty(out, Two, "MerchantID", request.Fields.MerchantID, request.Fields.MerchantID);
    AddIfNonEmpty(out, Two, "TerminalID", request.Fields.TerminalID, request.Fields.TerminalID);
    AddIfNonEmpty(out, Two, "AcctNo", request.Fields.AcctNo, MaskAccount(request.Fields.AcctNo));
    AddIfNonEmpty(out, Two, "ExpDate", request.Fields.ExpDate, MaskExpiry(request.Fields.ExpDate));
    AddIfNonEmpty(out, Two, "CardType", request.Fields.CardType, request.Fields.CardType);
    const std::string tranCode = TranCodeText(request.Fields.TranCodeId);
    // The word is tested after lookup, so an empty result from TranCodeText leaves out the
    // TranCode line.
    AddIfNonEmpty(out, Two, "TranCode", tranCode, tranCode);
    AddIfNonEmpty(out, Two, "AuthCode", request.Answer.AuthCode, request.Answer.AuthCode);
    AddLine(out, Two, "CaptureStatus", request.Answer.Captured ? "Captured" : "NotCaptured");
    AddIfNonEmpty(out, Two, "RefNo", request.Answer.RefNo, request.Answer.RefNo);
    AddIfNonEmpty(out, Two, "InvoiceNo", request.Fields.InvoiceNo, request.Fields.InvoiceNo);
    AddIfNonEmpty(out, Two, "OperatorID", request.Fields.OperatorID, request.Fields.OperatorID);
    AddIfNonEmpty(out, Two, "Memo", request.Fields.Memo, request.Fields.Memo);
    out += "\t\t<Amount>\r\n";
    if (!request.Fields.PurchaseAmount.empty()) AddLine(out, Three, "Purchase", FormatAmount(request.Fields.PurchaseAmount));
    if (!request.Fields.AuthorizeAmount.empty()) {
        AddLine(out, Three, "Authorize", FormatAmount(request.Fields.AuthorizeAmount));
    }
    if (!request.Answer.Balance.empty()) AddLine(out, Three, "Balance", FormatAmount(request.Answer.Balance));
    out += "\t\t</Amount>\r\n";
    out += "\t</TranResponse>\r\n";
    return out;
}

std::string ServerVersionElement() {
    const std::string version = VersionText;
    // Only the last seven characters of VersionText are reported; a shorter text is kept whole.
    const std::string lastSeven = version.size() > 7 ? version.substr(version.size() - 7) : version;
    std::string out;
    out += "\t<ServerVersion>\r\n";
    out += "\t\t<ProductName>Vornique</ProductName>\r\n";
    out += "\t\t<ProductClass>Host Based</ProductClass>\r\n";
    out += "\t\t<Provider>Vede VEDE_API</Provider>\r\n";
    out += "\t\t<ProductVersion>" + lastSeven + "</ProductVersion>\r\n";
    out += "\t</ServerVersion>\r\n";
    return out;
}

std::string BuildServerVersionDocument(const CEnvelope& envelope) {
    CCmdResponse cmd;
    return DocumentHeader + cmd.BuildElement(ReturnCodes::ServerVersion, "S", VersionText, envelope.UserTraceData) +
           ServerVersionElement() + DocumentTrailer;
}

std::string BuildQueuedDocument(const CEnvelope& envelope, int entriesAhead) {
    char text[48];
    // %03d pads each number to three digits, so three entries ahead gives "Queued:045:003".
    std::snprintf(text, sizeof text, QueuedFormat, QueuedConstant, entriesAhead);
    CCmdResponse cmd;
    return cmd.BuildDocument(0, "S", text, envelope.UserTraceData);
}

std::string BuildQueuedReply(const CEnvelope& envelope, int entriesAhead) {
    return FrameReply(BuildQueuedDocument(envelope, entriesAhead), false);
}

std::string BuildAnswerDocument(const CRequest& request) {
    CCmdResponse cmd;
    cmd.ResponseOrigin = "Processor";
    return DocumentHeader +
           cmd.BuildElement(0, request.Answer.Approved ? "A" : "D", request.Answer.Text, request.Envelope.UserTraceData) +
           TranResponseElement(request) + DocumentTrailer;
}

// `code` is taken by reference so that a code ErrorText replaces reaches the caller as well as the
// document.
std::string BuildErrorDocument(std::int32_t& code, const CEnvelope& envelope, const std::string& hostErrorText) {
    const std::string text = ErrorText(code, hostErrorText);
    CCmdResponse cmd;
    return cmd.BuildDocument(code, "E", text, envelope.UserTraceData);
}

// TooShort is checked before the answer is built, so an unreadable answer is never encrypted.
// States still pending get no reply.
std::optional<CReply> CReplyBuilder::Final(const CRequest& request) {
    switch (request.State) {
        case AnsweredApproved:
        case AnsweredDeclined:
            if (request.Answer.TooShort) return Error(request, ReturnCodes::HostAnswerTooShort);
            return HostAnswer(request);
        case Cancelled:
            return Error(request, ReturnCodes::UserAbort);
        case TimedOut:
            return Error(request, ReturnCodes::HostTimeout);
        case SendFailed:
            return Error(request, ReturnCodes::SendFailed);
        default:
            return std::nullopt;
    }
}

CReply CReplyBuilder::Error(const CRequest& request, std::int32_t code) {
    const std::string document = BuildErrorDocument(code, request.Envelope, request.HostErrorText);
    // The returned code is the one left after BuildErrorDocument, which can differ from the code
    // that was passed in.
    return CReply{FrameReply(document, false), code};
}

CReply CReplyBuilder::ServerVersion(const CRequest& request) {
    return Encrypted(request, BuildServerVersionDocument(request.Envelope), ReturnCodes::ServerVersion);
}

// The document is logged in clear, with the client's name, before it is encrypted.
CReply CReplyBuilder::HostAnswer(const CRequest& request) {
    const std::string document = BuildAnswerDocument(request);
    (void)m_log.Write(ResponseBuiltLine, document.c_str(), request.ClientName.c_str());
    return Encrypted(request, document, 0);
}

CReply CReplyBuilder::Encrypted(const CRequest& request, const std::string& document, std::int32_t code) {
    std::string cipher;
    // When encryption fails, `code` is dropped and the reply becomes the clear EncryptFailed
    // error.
    if (m_crypto.EncryptReply(request.Envelope.KeyBlock, document, cipher)) return CReply{FrameReply(cipher, true), code};
    return Error(request, ReturnCodes::EncryptFailed);
}

}  // namespace vornique
