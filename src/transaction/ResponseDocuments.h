#pragma once

#include <string>

#include "transaction/CCmdResponse.h"
#include "transaction/CRequest.h"

namespace vornique {

// Amount digits as display text: 1234 gives 12.34, 5 gives 0.05.
std::string FormatAmount(const std::string& digits);

// All but the last four characters as "X" (four or fewer: unchanged).
std::string MaskAccount(const std::string& account);
// As many "X" as the date has characters.
std::string MaskExpiry(const std::string& expiry);

// Body elements of the documents.
std::string TranResponseElement(const CRequest& request);
std::string ServerVersionElement();

// The answer to an Admin ServerVersion request (code 500000, "S", "RU 5.02").
std::string BuildServerVersionDocument(const CRequest& request);
// The acknowledgement of a queued request; entriesAhead is the table's count
// before the request is added ("Queued:045:000" for an empty table).
std::string BuildQueuedDocument(const CRequest& request, int entriesAhead);
// The acknowledgement in its clear frame, ready to send.
std::string BuildQueuedReply(const CRequest& request, int entriesAhead);

// Encrypts a document with the request's KeyBlock into FinalReply, framed as
// encrypted; when that fails, the request becomes refused (ResponseMode 2)
// and FinalReply is the clear 4020 document. Returns a copy of FinalReply.
std::string FinishEncryptedReply(CRequest& request, const std::string& document);
// The ServerVersion answer through FinishEncryptedReply.
std::string BuildServerVersionReply(CRequest& request);

}  // namespace vornique
