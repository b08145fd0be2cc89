/*
 * Turns a lane's raw message into a CRequest in two steps. OpenMessage reads the frame: trace data
 * before the first FS, a mode character after it, a key block between DC1 and DC2, and a body
 * after STX. It then decrypts that body with CCryptoService. FromMessage copies the envelope and
 * the verdict, and runs ParseRequest only on a body that OpenMessage accepted.
 */
#include "transaction/CRequest.h"

#include "crypto/CCryptoService.h"
#include "platform/ControlChars.h"
#include "transaction/CCmdResponse.h"

namespace vornique {

namespace {

// Splits at the first '=' only, so a value may itself contain '='. An item without '=' is dropped,
// and a repeated key overwrites the earlier value.
void StoreItem(FieldMap& fields, const std::string& item) {
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos) return;
    fields.insert_or_assign(item.substr(0, equals), item.substr(equals + 1));
}

}  // namespace

std::string TranCodeText(std::int32_t tranCodeId) { return std::string(TranCodeWord(tranCodeId)); }

FieldMap SplitBody(const std::string& body) {
    FieldMap fields;
    std::size_t start = 0;
    // E.g. "A=1" FS "B=2" gives A to 1 and B to 2. An empty body, or one ending in FS, leaves the
    // loop through the last branch rather than through this condition.
    while (start <= body.size()) {
        std::size_t end = body.find(FS, start);
        const bool last = end == std::string::npos;
        if (last) end = body.size();
        // An empty item holds no "=", so the trailing one needs no test of its own.
        StoreItem(fields, body.substr(start, end - start));
        if (last) break;
        start = end + 1;
    }
    return fields;
}

const std::string& COpenedMessage::LoggedText() const {
    if (Decrypted) return PlainBody;
    return KeyBlockCut ? WithoutKeyBlock : RawMessage;
}

COpenedMessage OpenMessage(const std::string& rawMessage, CCryptoService& crypto) {
    COpenedMessage opened;
    opened.RawMessage = rawMessage;
    opened.ReturnCode = ReturnCodes::UnrecognizedFormat;
    // Refused until the envelope proves otherwise.
    opened.ResponseMode = ModeRefused;
    const std::string& message = opened.RawMessage;
    CEnvelope& envelope = opened.Envelope;

    // Without an FS, or later without an STX, the whole message is echoed as trace data instead.
    const std::size_t fsPos = message.find(FS);
    if (fsPos == std::string::npos) {
        envelope.UserTraceData = message;
        return opened;
    }
    envelope.UserTraceData = message.substr(0, fsPos);

    const std::size_t stxPos = message.find(STX);
    if (stxPos == std::string::npos) {
        envelope.UserTraceData = message;
        return opened;
    }
    // Asks for at least two characters after the FS; a shorter message stays refused with 4010.
    if (message.size() < stxPos + 1 || message.size() < fsPos + 3) return opened;

    // Only '2' goes on to decryption. 'A' marks a cancel and keeps 4010; '0', '1' and 'E' are
    // refused with their own codes; any other character keeps 4010.
    switch (message[fsPos + 1]) {
        case '0':
            opened.ReturnCode = ReturnCodes::ClearText;
            return opened;
        case '1':
            opened.ReturnCode = ReturnCodes::OldClient;
            return opened;
        case 'E':
            opened.ReturnCode = ReturnCodes::WeakEncryption;
            return opened;
        case 'A':
            opened.ResponseMode = ModeCancelMarker;
            return opened;
        case '2':
            break;
        default:
            return opened;
    }

    const std::size_t dc1Pos = message.find(DC1);
    // A missing DC1 makes dc2Pos npos as well, so both markers are needed. The cut below drops
    // DC1, the key block and DC2 together.
    const std::size_t dc2Pos = dc1Pos == std::string::npos ? std::string::npos : message.find(DC2, dc1Pos + 1);
    if (dc2Pos == std::string::npos) {
        opened.ReturnCode = ReturnCodes::DecryptFailed;
        return opened;
    }
    envelope.KeyBlock = message.substr(dc1Pos + 1, dc2Pos - dc1Pos - 1);
    opened.WithoutKeyBlock = message.substr(0, dc1Pos) + message.substr(dc2Pos + 1);
    opened.KeyBlockCut = true;

    // STX was located before the cut: a key block ahead of it shifts the body,
    // and may even leave nothing after that position.
    const std::string& cut = opened.WithoutKeyBlock;
    const std::string body = stxPos + 1 < cut.size() ? cut.substr(stxPos + 1) : std::string();
    if (!crypto.DecryptRequest(envelope.KeyBlock, body, opened.PlainBody)) {
        opened.PlainBody.clear();
        opened.ReturnCode = ReturnCodes::DecryptFailed;
        return opened;
    }
    opened.Decrypted = true;
    opened.ResponseMode = ModeAccepted;
    return opened;
}

CRequest CRequest::FromMessage(const COpenedMessage& message) {
    CRequest request;
    request.Envelope = message.Envelope;
    request.ResponseMode = message.ResponseMode;
    request.ReturnCode = message.ReturnCode;
    if (request.ResponseMode != ModeAccepted) return request;
    request.ParseRequest(message.PlainBody);
    // TranCodeId is set only when validation passes, so any failure turns the request into a
    // refusal that keeps ParseRequest's code.
    if (request.Fields.TranCodeId == TranNone) request.ResponseMode = ModeRefused;
    return request;
}

}  // namespace vornique
