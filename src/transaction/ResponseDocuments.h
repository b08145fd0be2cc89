#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transaction/CCmdResponse.h"
#include "transaction/CRequest.h"

namespace vornique {

class CCryptoService;
class CTrafficLog;

// Amount digits as display text: 1234 gives 12.34, 5 gives 0.05.
std::string FormatAmount(const std::string& digits);

// All but the last four characters as "X" (four or fewer: unchanged).
std::string MaskAccount(const std::string& account);
// As many "X" as the date has characters.
std::string MaskExpiry(const std::string& expiry);

// Body elements of the documents.
std::string TranResponseElement(const CRequest& request);
std::string ServerVersionElement();

// The host's answer to an accepted request as a document (origin
// "Processor", "A" or "D", the host's text).
std::string BuildAnswerDocument(const CRequest& request);
// The error document of `code` (turned into 8888 when it has no text) for a
// request whose envelope is `envelope`; `hostErrorText` is the text of 4003.
std::string BuildErrorDocument(std::int32_t& code, const CEnvelope& envelope, const std::string& hostErrorText = {});
// The answer to an Admin ServerVersion request (code 500000, "S", "RU 5.02").
std::string BuildServerVersionDocument(const CEnvelope& envelope);
// The acknowledgement of a queued request; entriesAhead is the table's count
// before the request is added ("Queued:045:000" for an empty table).
std::string BuildQueuedDocument(const CEnvelope& envelope, int entriesAhead);
// The acknowledgement in its clear frame, ready to send.
std::string BuildQueuedReply(const CEnvelope& envelope, int entriesAhead);

// A reply framed and ready to send, and the QTMXReturnCode it carries.
struct CReply {
    std::string Frame;
    std::int32_t ReturnCode = 0;
};

// The one builder of a request's replies. Answers are encrypted with the
// request's key through `crypto`, and their documents logged to `log`
// ("Response Built"); errors go in clear.
class CReplyBuilder {
public:
    CReplyBuilder(CCryptoService& crypto, CTrafficLog& log) : m_crypto(crypto), m_log(log) {}

    // The final reply for the state an entry has reached: the host's answer
    // (4001 for an answer too short to read), 1010 cancelled, 1007 timed
    // out, 4003 not sent; nothing for any other state.
    std::optional<CReply> Final(const CRequest& request);
    // The error reply of `code`, in clear.
    CReply Error(const CRequest& request, std::int32_t code);
    // The ServerVersion answer, encrypted.
    CReply ServerVersion(const CRequest& request);
    // The host's answer, logged and encrypted.
    CReply HostAnswer(const CRequest& request);

private:
    // An encrypted frame of `document` with the request's key; the clear 4020
    // document when encryption fails.
    CReply Encrypted(const CRequest& request, const std::string& document, std::int32_t code);

    CCryptoService& m_crypto;
    CTrafficLog& m_log;
};

}  // namespace vornique
