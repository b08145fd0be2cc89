#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "transaction/TransactionKinds.h"

namespace vornique {

class CCryptoService;
class CMerchantParamSet;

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

// What the frame around a lane's message carried besides the body.
struct CEnvelope {
    // The request key, wrapped with the server's exchange key; the reply is
    // encrypted with the same key.
    std::string KeyBlock;
    // Echoed in every reply to the request.
    std::string UserTraceData;
};

// A lane's message taken apart: its envelope, the verdict on it, and the
// three texts it passes through. Only intake holds one; the table's entry
// keeps the envelope alone.
struct COpenedMessage {
    CEnvelope Envelope;
    std::int32_t ResponseMode = ModeRefused;
    std::int32_t ReturnCode = 0;
    std::string RawMessage;       // as the lane sent it, without its ETX
    std::string WithoutKeyBlock;  // the message with its key block cut out, once cut
    std::string PlainBody;        // the body decrypted, once decrypted
    bool KeyBlockCut = false;
    bool Decrypted = false;
    // What the "Request ->" log line shows: the plain body once decrypted,
    // else the message without its key block, else the raw message.
    const std::string& LoggedText() const;
};

// Reads the envelope of `rawMessage` and decrypts its body with `crypto`.
COpenedMessage OpenMessage(const std::string& rawMessage, CCryptoService& crypto);

// What the lane asked for, as validation left it.
struct CRequestFields {
    std::string TStream;
    std::int32_t TranCodeId = TranNone;
    std::string TranCode = std::string(InvalidTranCodeWord);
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
};

// What the host answered, read from its answer text. Only the answer it was
// read from speaks here: nothing of an earlier answer stays.
struct CHostAnswer {
    std::string Raw;  // the whole answer
    // Shorter than the host's layout: nothing else was read (code 4001).
    bool TooShort = false;
    std::string ResponseCode;
    std::string Text;
    std::string AuthCode;
    std::string RefNo;
    std::string Balance;
    std::string Text1;  // six characters at offsets 3..8 of an approved answer
    std::string Text2;  // six characters at offsets 9..14 of an approved answer
    bool Approved = false;
    bool Captured = false;
};

// One accepted request as the pending-request table holds it: where it came
// from, what it asks, how far its host exchange went and what the host said.
// A plain value: copies carry every field. Its final reply is built when it
// is sent (CReplyBuilder), not kept here.
class CRequest {
public:
    CEnvelope Envelope;
    CRequestFields Fields;
    CHostAnswer Answer;

    std::int32_t ReturnCode = 1000;
    std::int32_t ResponseMode = ModeRefused;
    std::int32_t State = StateNone;
    std::string ClientName;
    // The connection the request came in on; never reused within the process
    // (ClientName's socket number is), so entries of a gone connection can
    // never be taken for a new one's.
    std::uint64_t ClientId = 0;
    std::int64_t SentTime = 0;  // units of HostClockNow()
    std::int32_t SequenceNo = 0;
    std::int64_t JournalId = 0;  // its transaction journal row, 0 for none
    std::int64_t JournalReceivedMs = 0;  // when that row was opened, ms of the system clock
    std::string HostRequest;
    std::string HostErrorText;

    // The request an opened message holds: envelope and verdict, and for an
    // accepted one the validated fields (refused when they do not validate).
    static CRequest FromMessage(const COpenedMessage& message);

    // Validation of a decrypted body into Fields and ReturnCode.
    void ParseRequest(const std::string& body);
    bool ParseAdmin(const FieldMap& fields);
    bool ParseTransaction(const FieldMap& fields);

    // The host request text for the current parameters and carry code, into
    // HostRequest; false for a kind the host is not sent.
    bool BuildHostRequest(const CMerchantParamSet& params, const std::string& carryCode);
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
