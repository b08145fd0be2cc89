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

void AddIfNonEmpty(std::string& out, const char* tabs, const char* tag, const std::string& stored,
                   const std::string& written) {
    if (!stored.empty()) AddLine(out, tabs, tag, written);
}

}  // namespace

std::string FormatAmount(const std::string& digits) {
    std::string text;
    text.reserve(digits.size() + 3);
    for (const char c : digits) {
        if (c != ' ') text.push_back(c);
    }
    const std::size_t dot = text.find('.');
    if (dot != std::string::npos) {
        text.resize(dot + 3, '0');
    }
    std::string plain;
    plain.reserve(text.size() + 3);
    for (const char c : text) {
        if (c != '.') plain.push_back(c);
    }
    if (plain.size() < 3) plain.insert(0, 3 - plain.size(), '0');
    plain.insert(plain.size() - 2, 1, '.');
    return plain;
}

std::string MaskAccount(const std::string& account) {
    if (account.size() <= 4) return account;
    return std::string(account.size() - 4, 'X') + account.substr(account.size() - 4);
}

std::string MaskExpiry(const std::string& expiry) { return std::string(expiry.size(), 'X'); }

std::string TranResponseElement(const CRequest& request) {
    static constexpr const char* Two = "\t\t";
    static constexpr const char* Three = "\t\t\t";
    std::string out;
    out.reserve(600);
    out += "\t<TranResponse>\r\n";
    AddIfNonEmpty(out, Two, "MerchantID", request.MerchantID, request.MerchantID);
    AddIfNonEmpty(out, Two, "TerminalID", request.TerminalID, request.TerminalID);
    AddIfNonEmpty(out, Two, "AcctNo", request.AcctNo, MaskAccount(request.AcctNo));
    AddIfNonEmpty(out, Two, "ExpDate", request.ExpDate, MaskExpiry(request.ExpDate));
    AddIfNonEmpty(out, Two, "CardType", request.CardType, request.CardType);
    const std::string tranCode = TranCodeText(request.TranCodeId);
    AddIfNonEmpty(out, Two, "TranCode", tranCode, tranCode);
    AddIfNonEmpty(out, Two, "AuthCode", request.HostAuthCode, request.HostAuthCode);
    AddLine(out, Two, "CaptureStatus", request.Captured ? "Captured" : "NotCaptured");
    AddIfNonEmpty(out, Two, "RefNo", request.HostRefNo, request.HostRefNo);
    AddIfNonEmpty(out, Two, "InvoiceNo", request.InvoiceNo, request.InvoiceNo);
    AddIfNonEmpty(out, Two, "OperatorID", request.OperatorID, request.OperatorID);
    AddIfNonEmpty(out, Two, "Memo", request.Memo, request.Memo);
    out += "\t\t<Amount>\r\n";
    if (!request.PurchaseAmount.empty()) AddLine(out, Three, "Purchase", FormatAmount(request.PurchaseAmount));
    if (!request.AuthorizeAmount.empty()) AddLine(out, Three, "Authorize", FormatAmount(request.AuthorizeAmount));
    if (!request.HostBalance.empty()) AddLine(out, Three, "Balance", FormatAmount(request.HostBalance));
    out += "\t\t</Amount>\r\n";
    out += "\t</TranResponse>\r\n";
    return out;
}

std::string ServerVersionElement() {
    const std::string version = VersionText;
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

std::string BuildServerVersionDocument(const CRequest& request) {
    CCmdResponse cmd;
    return DocumentHeader + cmd.BuildElement(ReturnCodes::ServerVersion, "S", VersionText, request.UserTraceData) +
           ServerVersionElement() + DocumentTrailer;
}

std::string BuildQueuedDocument(const CRequest& request, int entriesAhead) {
    char text[48];
    std::snprintf(text, sizeof text, QueuedFormat, QueuedConstant, entriesAhead);
    CCmdResponse cmd;
    return cmd.BuildDocument(0, "S", text, request.UserTraceData);
}

std::string BuildQueuedReply(const CRequest& request, int entriesAhead) {
    return FrameReply(BuildQueuedDocument(request, entriesAhead), false);
}

std::string FinishEncryptedReply(CRequest& request, const std::string& document) {
    std::string cipher;
    if (CCryptoService::Instance().EncryptReply(request.KeyBlock, document, cipher)) {
        request.FinalReply = FrameReply(cipher, true);
    } else {
        request.ResponseMode = ModeRefused;
        CCmdResponse cmd;
        const std::string document =
            cmd.BuildDocument(ReturnCodes::EncryptFailed, "E", FindReturnCodeText(ReturnCodes::EncryptFailed), request.UserTraceData);
        request.FinalReply = FrameReply(document, false);
    }
    return request.FinalReply;
}

std::string BuildServerVersionReply(CRequest& request) {
    return FinishEncryptedReply(request, BuildServerVersionDocument(request));
}

std::string CRequest::BuildAnswerDocument() {
    CCmdResponse cmd;
    cmd.ResponseOrigin = "Processor";
    return DocumentHeader + cmd.BuildElement(0, Approved ? "A" : "D", HostText, UserTraceData) +
           TranResponseElement(*this) + DocumentTrailer;
}

std::string CRequest::BuildErrorReply() {
    const std::string text = ErrorText(ReturnCode, HostErrorText);
    CCmdResponse cmd;
    const std::string document = cmd.BuildDocument(ReturnCode, "E", text, UserTraceData);
    ResponseMode = ModeRefused;
    return FinishReply(document);
}

std::string CRequest::FinishReply(const std::string& document) {
    switch (ResponseMode) {
        case ModeAccepted: {
            const std::string answer = BuildAnswerDocument();
            (void)CTrafficLog::Instance().Write(ResponseBuiltLine, answer.c_str(), ClientName.c_str());
            return FinishEncryptedReply(*this, answer);
        }
        case ModeRefused:
            FinalReply = FrameReply(document, false);
            break;
        default:
            // A cancel marker is never answered.
            break;
    }
    return FinalReply;
}

}  // namespace vornique
