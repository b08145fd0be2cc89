#include "transaction/CRequest.h"

#include "crypto/CCryptoService.h"
#include "platform/ControlChars.h"

namespace vornique {

namespace {

// Return codes of the envelope.
constexpr std::int32_t CodeUnrecognizedFormat = 4010;
constexpr std::int32_t CodeClearText = 4005;
constexpr std::int32_t CodeOldClient = 4006;
constexpr std::int32_t CodeWeakEncryption = 4004;
constexpr std::int32_t CodeDecryptFailed = 4011;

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

void CRequest::SetRequestText(const std::string& rawMessage) {
    RequestText = rawMessage;
    DecodeEnvelope();
    if (ResponseMode != ModeAccepted) return;
    ParseRequest();
    if (TranCodeId == TranNone) ResponseMode = ModeRefused;
}

void CRequest::DecodeEnvelope() {
    ReturnCode = CodeUnrecognizedFormat;
    // Refused until the envelope proves otherwise, also on a reused object.
    ResponseMode = ModeRefused;
    const std::string& message = RequestText;

    const std::size_t fsPos = message.find(FS);
    if (fsPos == std::string::npos) {
        UserTraceData = message;
        return;
    }
    UserTraceData = message.substr(0, fsPos);

    const std::size_t stxPos = message.find(STX);
    if (stxPos == std::string::npos) {
        UserTraceData = message;
        return;
    }
    if (message.size() < stxPos + 1 || message.size() < fsPos + 3) return;

    switch (message[fsPos + 1]) {
        case '0':
            ResponseMode = ModeRefused;
            ReturnCode = CodeClearText;
            return;
        case '1':
            ResponseMode = ModeRefused;
            ReturnCode = CodeOldClient;
            return;
        case 'E':
            ResponseMode = ModeRefused;
            ReturnCode = CodeWeakEncryption;
            return;
        case 'A':
            ResponseMode = ModeCancelMarker;
            return;
        case '2':
            break;
        default:
            ResponseMode = ModeRefused;
            return;
    }

    ResponseMode = ModeAccepted;
    const std::size_t dc1Pos = message.find(DC1);
    const std::size_t dc2Pos = dc1Pos == std::string::npos ? std::string::npos : message.find(DC2, dc1Pos + 1);
    if (dc2Pos == std::string::npos) {
        ResponseMode = ModeRefused;
        ReturnCode = CodeDecryptFailed;
        return;
    }
    KeyBlock = message.substr(dc1Pos + 1, dc2Pos - dc1Pos - 1);
    std::string cut = message.substr(0, dc1Pos) + message.substr(dc2Pos + 1);

    // STX was located before the cut: a key block ahead of it shifts the body,
    // and may even leave nothing after that position.
    const std::string body = stxPos + 1 < cut.size() ? cut.substr(stxPos + 1) : std::string();
    RequestText = std::move(cut);

    std::string plain;
    if (!CCryptoService::Instance().DecryptRequest(KeyBlock, body, plain)) {
        ResponseMode = ModeRefused;
        ReturnCode = CodeDecryptFailed;
        return;
    }
    RequestText = std::move(plain);
}

}  // namespace vornique
