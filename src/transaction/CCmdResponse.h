#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vornique {

// Every reply document: the XML header, one or more elements, the trailer.
// Lines end with CR LF, the last one included; values go in unescaped.
inline constexpr const char* DocumentHeader = "<?xml version=\"1.0\"?>\r\n<RStream>\r\n";
inline constexpr const char* DocumentTrailer = "</RStream>\r\n";

// The CmdResponse element that opens every reply document, and the
// standalone document made of it alone. One builder per document.
class CCmdResponse {
public:
    std::string ResponseOrigin = "Server";
    std::string QTMXReturnCode = "999999";
    std::string CmdStatus = "Error";
    std::string TextResponse = "Unknown Error";
    std::string UserTraceData;

    // Header, element, trailer.
    std::string BuildDocument(std::int32_t returnCode, std::string_view statusLetter, const std::string& text,
                              const std::string& trace);
    // The element alone, for a larger document.
    std::string BuildElement(std::int32_t returnCode, std::string_view statusLetter, const std::string& text,
                             const std::string& trace);

    // "A" Approved, "D" Declined, "S" Success, anything else Error.
    static const char* StatusWord(std::string_view statusLetter);
};

// The return codes (QTMXReturnCode) the gateway knows. Every one but
// Undefined and ServerVersion has a row of text in the table beside it
// (CCmdResponse.cpp); the Field ones are the "Invalid Field - " rows.
// Unscoped so that a code is the plain number the documents carry.
namespace ReturnCodes {
enum Code : std::int32_t {
    GeneralFailure = 1001,
    Parsing = 1003,
    InsufficientFields = 1004,
    HostNotInitialized = 1006,
    HostTimeout = 1007,
    UserAbort = 1010,
    EmptyCommand = 1011,
    DatabaseError = 1500,
    HostAnswerTooShort = 4001,
    HostAnswerUnparsable = 4002,
    SendFailed = 4003,
    WeakEncryption = 4004,
    ClearText = 4005,
    OldClient = 4006,
    UnrecognizedFormat = 4010,
    DecryptFailed = 4011,
    DebitNotVoidable = 4012,
    AlreadyVoided = 4013,
    RecordNotFound = 4014,
    InvalidCheckDigit = 4017,
    MerchantMissing = 4018,
    TStreamMissing = 4019,
    EncryptFailed = 4020,
    InvoiceMissing = 4022,
    RefNoMissing = 4025,
    FieldTransactionType = 100201,
    FieldOperatorId = 100202,
    FieldMemo = 100203,
    FieldAccountNumber = 100204,
    FieldExpirationDate = 100205,
    FieldAuthCode = 100206,
    FieldReferenceNumber = 100207,
    FieldAuthAmount = 100208,
    FieldCashBackAmount = 100209,
    FieldGratuityAmount = 100210,
    FieldPurchaseAmount = 100211,
    FieldMagStripe = 100212,
    FieldPinBlock = 100213,
    FieldDerivedKey = 100214,
    FieldStateCode = 100215,
    FieldDateOfBirth = 100216,
    FieldCheckType = 100217,
    FieldRoutingNumber = 100218,
    FieldTranCode = 100219,
    FieldMerchantId = 100220,
    FieldTStreamType = 100221,
    FieldBatchNumber = 100222,
    FieldBatchItemCount = 100223,
    FieldMicrInputType = 100224,
    FieldDriversLicense = 100225,
    FieldSequenceNumber = 100226,
    FieldCardType = 100228,
    FieldTaxAmount = 100230,
    Undefined = 8888,
    ServerVersion = 500000,
};
}  // namespace ReturnCodes

// One row of the return-code table of error documents.
struct ReturnCodeRow {
    std::int32_t Code;
    const char* Text;
};

// Every row, in table order.
std::span<const ReturnCodeRow> ReturnCodeRows();

// The text of a return-code table row, or nullptr when the code has none.
// SendFailed's row is empty: its text is the host library's error at run time.
const char* FindReturnCodeText(std::int32_t code);

// The TextResponse of an error document for a code: the table text, with the
// "Invalid Field - " prefix for the Field codes, the host error for SendFailed.
// A code without a row becomes 8888 "Error to be defined." (code is updated).
std::string ErrorText(std::int32_t& code, const std::string& hostErrorText);

}  // namespace vornique
