#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "transaction/TransactionKinds.h"

namespace vornique {

// Processing state of a request in the pending-request table and the host exchange.
enum RequestState : std::int32_t {
    StateNone = 0,
    Queued = 1,
    SentToHost = 2,
    AnsweredApproved = 3,
    AnsweredDeclined = 4,
    Cancelled = 5,
    TimedOut = 6,
    SendFailed = 7,
    Finished = 9,
};

// ResponseMode values.
enum : std::int32_t { ModeAccepted = 0, ModeCancelMarker = 1, ModeRefused = 2 };


using FieldMap = std::unordered_map<std::string, std::string>;

// One client request for its whole life: intake, queue, host exchange, reply.
// A plain value: copies carry every field.
class CRequest {
public:
    // Envelope and reply
    std::string KeyBlock;
    std::string TStream;
    std::string UserTraceData;
    std::string RequestText;
    std::string FinalReply;
    std::int32_t ReturnCode = 1000;
    std::int32_t TranCodeId = TranNone;
    std::string TranCode = std::string(InvalidTranCodeWord);
    std::int32_t State = StateNone;
    std::int32_t ResponseMode = ModeRefused;
    std::string ClientName;
    // The connection the request came in on; never reused within the process
    // (ClientName's socket number is), so entries of a gone connection can
    // never be taken for a new one's.
    std::uint64_t ClientId = 0;
    std::int64_t SentTime = 0;  // units of HostClockNow()
    std::int32_t SequenceNo = 0;
    std::int64_t JournalId = 0;  // its transaction journal row, 0 for none
    std::int64_t JournalReceivedMs = 0;  // when that row was opened, ms of the system clock

    // Request fields
    std::string MerchantID;
    std::string TerminalID;
    std::string OperatorID;
    std::string Memo;
    std::string InvoiceNo;
    std::string PosRefNo;
    std::string AcctNo;
    std::string ExpDate;
    std::string AccountData;
    std::string CardType;
    std::string PurchaseAmount;
    std::string AuthorizeAmount;
    bool EntryMode = false;  // set when the card was swiped

    // Host fields
    std::string HostRequest;
    std::string HostResponse;
    std::string HostResponseCode;
    std::string HostText;
    std::string HostAuthCode;
    std::string HostRefNo;
    std::string HostBalance;
    std::string HostText1;  // six characters at offsets 3..8 of an approved answer
    std::string HostText2;  // six characters at offsets 9..14 of an approved answer
    bool Approved = false;
    bool Captured = false;
    std::string HostErrorText;

    // Envelope, decryption and validation (request document)
    void SetRequestText(const std::string& rawMessage);
    void DecodeEnvelope();
    std::string GetBodyText() const { return RequestText; }

    // Validation
    void ParseRequest();
    bool ParseAdmin(const FieldMap& fields);
    bool ParseTransaction(const FieldMap& fields);

    // Reply documents
    std::string BuildErrorReply();
    std::string BuildAnswerDocument();
    std::string FinishReply(const std::string& document);
    std::string GetFinalReply() const { return FinalReply; }
    // The QTMXReturnCode of the final reply: 0 for a host's answer that
    // made a reply, else ReturnCode (the error reply's code).
    std::int32_t ReplyReturnCode() const {
        const bool answered = State == AnsweredApproved || State == AnsweredDeclined;
        return answered && ResponseMode != ModeRefused ? 0 : ReturnCode;
    }

    // Host messages
    bool BuildHostRequest(const std::string& carryCode);
    void ParseHostResponse();
};

// The TranCode word of a TranCodeId ("INVALID" for none).
std::string TranCodeText(std::int32_t tranCodeId);

// Splits a request body at FS into key=value items (later keys win).
FieldMap SplitBody(const std::string& body);

// Amount rules
bool IsValidAmount(const std::string& text);
std::string AmountDigits(const std::string& text);
// The whole number an amount or balance text starts with (blanks, an optional
// sign, then digits; 0 when there are none), saturated at the int64 limits.
std::int64_t AmountValue(const std::string& text);

// NoNSFSale second attempt: whether a declined copy is tried again for the
// balance, and the new request to queue when it is.
bool NeedsSecondAttempt(const CRequest& declined);
CRequest MakeSecondAttempt(const CRequest& declined);

}  // namespace vornique
