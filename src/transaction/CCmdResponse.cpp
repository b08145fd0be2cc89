/*
 * Builds the XML reply elements sent to clients and maps return codes to their texts. A fixed
 * table pairs each code with a text; FindReturnCodeText and ReturnCodeRows expose it, and
 * ErrorText picks the text for a code, rewriting unknown codes. BuildElement stores the code,
 * status word, text and trace in the object's members and formats them with ResponseOrigin into a
 * CmdResponse element. BuildDocument wraps that element in the document header and trailer.
 */
#include "transaction/CCmdResponse.h"

#include <cstdio>

namespace vornique {

namespace {

// Rows no step raises stay: clients may know their texts.
constexpr ReturnCodeRow ReturnCodeTable[] = {
    {ReturnCodes::GeneralFailure, "General Failure."},
    {ReturnCodes::Parsing, "Invalid Command Format."},
    {ReturnCodes::InsufficientFields, "Insufficient Fields "},
    {ReturnCodes::HostNotInitialized, "VEDE API Not Initialized."},
    {ReturnCodes::HostTimeout, "Timeout on Response"},
    {ReturnCodes::UserAbort, "User Abort."},
    {ReturnCodes::EmptyCommand, "Empty command string."},
    {ReturnCodes::DatabaseError, "Database Error."},
    {ReturnCodes::HostAnswerTooShort, "Vede Response Length Error(too short)."},
    {ReturnCodes::HostAnswerUnparsable, "Unable to parse response from VEDE(Tran Type not distinguishable)."},
    {ReturnCodes::SendFailed, ""},
    {ReturnCodes::WeakEncryption, "Weak Encryption Request NOT supported."},
    {ReturnCodes::ClearText, "Clear Text Request NOT supported."},
    {ReturnCodes::OldClient, "Old Client NOT Supported"},
    {ReturnCodes::UnrecognizedFormat, "Unrecognized Request Format."},
    {ReturnCodes::DecryptFailed, "Error occured while decrypting request."},
    {ReturnCodes::DebitNotVoidable, "Debit Transactions CANNOT be voided."},
    {ReturnCodes::AlreadyVoided, "Record Already Voided."},
    {ReturnCodes::RecordNotFound, "Record NOT FOUND."},
    {ReturnCodes::InvalidCheckDigit, "Invalid Check Digit. Check Acct Number."},
    {ReturnCodes::MerchantMissing, "Merchant ID Missing."},
    {ReturnCodes::TStreamMissing, "TStream Type Missing."},
    {ReturnCodes::EncryptFailed, "Internal Server Error! Could Not Encrypt Response CALL PROVIDER."},
    {ReturnCodes::InvoiceMissing, "Invoice Number Missing."},
    {ReturnCodes::RefNoMissing, "Reference Number Missing."},
    {ReturnCodes::FieldTransactionType, "Transaction Type"},
    {ReturnCodes::FieldOperatorId, "Operator Id"},
    {ReturnCodes::FieldMemo, "Memo"},
    {ReturnCodes::FieldAccountNumber, "Account Number"},
    {ReturnCodes::FieldExpirationDate, "Expiration Date"},
    {ReturnCodes::FieldAuthCode, "Auth Code"},
    {ReturnCodes::FieldReferenceNumber, "Reference Number"},
    {ReturnCodes::FieldAuthAmount, "Auth Amount"},
    {ReturnCodes::FieldCashBackAmount, "Cash Back Amount"},
    {ReturnCodes::FieldGratuityAmount, "Gratuity Amount"},
    {ReturnCodes::FieldPurchaseAmount, "Purchase Amount"},
    {ReturnCodes::FieldMagStripe, "Mag Stripe"},
    {ReturnCodes::FieldPinBlock, "Pin Block"},
    {ReturnCodes::FieldDerivedKey, "DervdKey"},
    {ReturnCodes::FieldStateCode, "State Code"},
    {ReturnCodes::FieldDateOfBirth, "Date of Birth"},
    {ReturnCodes::FieldCheckType, "CheckType"},
    {ReturnCodes::FieldRoutingNumber, "Routing #"},
    {ReturnCodes::FieldTranCode, "Invalid TranCode."},
    {ReturnCodes::FieldMerchantId, "Merchant ID."},
    {ReturnCodes::FieldTStreamType, "TStream Type."},
    {ReturnCodes::FieldBatchNumber, "Batch Number"},
    {ReturnCodes::FieldBatchItemCount, "Batch Item Count."},
    {ReturnCodes::FieldMicrInputType, "MICR Input Type"},
    {ReturnCodes::FieldDriversLicense, "Driver's License"},
    {ReturnCodes::FieldSequenceNumber, "Sequence Number"},
    {ReturnCodes::FieldCardType, "Card Type"},
    {ReturnCodes::FieldTaxAmount, "Tax Amount"},
};

// Put before the row text of every code in the field range; for example, a row reading "Memo"
// becomes "Invalid Field - Memo".
constexpr const char* InvalidFieldPrefix = "Invalid Field - ";
// Returned for any code that has no row.
constexpr const char* UndefinedText = "Error to be defined.";

std::string SixDigits(std::int32_t code) {
    char buffer[16];
    // Zero-padded to six places, so 42 gives "000042". The sign takes one place, so -5 gives
    // "-00005".
    std::snprintf(buffer, sizeof buffer, "%06d", static_cast<int>(code));
    return buffer;
}

}  // namespace

// Requires an exact, case-sensitive match on one letter. Anything else, the empty string included,
// reads Error.
const char* CCmdResponse::StatusWord(std::string_view statusLetter) {
    if (statusLetter == "A") return "Approved";
    if (statusLetter == "D") return "Declined";
    if (statusLetter == "S") return "Success";
    return "Error";
}

std::string CCmdResponse::BuildElement(std::int32_t returnCode, std::string_view statusLetter,
                                       const std::string& text, const std::string& trace) {
    // The members are overwritten on each call, so they hold the last reply built.
    QTMXReturnCode = SixDigits(returnCode);
    CmdStatus = StatusWord(statusLetter);
    TextResponse = text;
    UserTraceData = trace;

    std::string element;
    // Reserves room for the fixed tags plus the two variable fields, so appending seldom
    // reallocates.
    element.reserve(200 + TextResponse.size() + UserTraceData.size());
    // Each line is tab-indented and ends in CR LF. The text and trace are inserted as they are.
    element += "\t<CmdResponse>\r\n";
    element += "\t\t<ResponseOrigin>" + ResponseOrigin + "</ResponseOrigin>\r\n";
    element += "\t\t<QTMXReturnCode>" + QTMXReturnCode + "</QTMXReturnCode>\r\n";
    element += "\t\t<CmdStatus>" + CmdStatus + "</CmdStatus>\r\n";
    element += "\t\t<TextResponse>" + TextResponse + "</TextResponse>\r\n";
    element += "\t\t<UserTraceData>" + UserTraceData + "</UserTraceData>\r\n";
    element += "\t</CmdResponse>\r\n";
    return element;
}

std::string CCmdResponse::BuildDocument(std::int32_t returnCode, std::string_view statusLetter,
                                        const std::string& text, const std::string& trace) {
    return DocumentHeader + BuildElement(returnCode, statusLetter, text, trace) + DocumentTrailer;
}

// Returns the whole table, in its order, for callers that list every code.
std::span<const ReturnCodeRow> ReturnCodeRows() { return ReturnCodeTable; }

const char* FindReturnCodeText(std::int32_t code) {
    // Scans the table linearly and the first row with the code wins. Returns nullptr when none
    // matches.
    for (const ReturnCodeRow& row : ReturnCodeTable) {
        if (row.Code == code) return row.Text;
    }
    return nullptr;
}

// code is both read and written: an unknown code is replaced by Undefined so that the reply's code
// matches its text.
std::string ErrorText(std::int32_t& code, const std::string& hostErrorText) {
    const char* text = FindReturnCodeText(code);
    if (text == nullptr) {
        code = ReturnCodes::Undefined;
        return UndefinedText;
    }
    // This row's table text is empty, so the host's own error text is sent instead.
    if (code == ReturnCodes::SendFailed) return hostErrorText;
    // Relies on the field codes being numbered contiguously from FieldTransactionType to
    // FieldTaxAmount. Any code with a row in that range gets the prefix.
    if (code >= ReturnCodes::FieldTransactionType && code <= ReturnCodes::FieldTaxAmount) return std::string(InvalidFieldPrefix) + text;
    return text;
}

}  // namespace vornique
