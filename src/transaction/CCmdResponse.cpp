#include "transaction/CCmdResponse.h"

#include <cstdio>

namespace vornique {

namespace {

// Rows no step raises stay: clients may know their texts.
constexpr ReturnCodeRow ReturnCodeTable[] = {
    {1001, "General Failure."},
    {1003, "Invalid Command Format."},
    {1004, "Insufficient Fields "},
    {1006, "VEDE API Not Initialized."},
    {1007, "Timeout on Response"},
    {1010, "User Abort."},
    {1011, "Empty command string."},
    {1500, "Database Error."},
    {4001, "Vede Response Length Error(too short)."},
    {4002, "Unable to parse response from VEDE(Tran Type not distinguishable)."},
    {4003, ""},
    {4004, "Weak Encryption Request NOT supported."},
    {4005, "Clear Text Request NOT supported."},
    {4006, "Old Client NOT Supported"},
    {4010, "Unrecognized Request Format."},
    {4011, "Error occured while decrypting request."},
    {4012, "Debit Transactions CANNOT be voided."},
    {4013, "Record Already Voided."},
    {4014, "Record NOT FOUND."},
    {4017, "Invalid Check Digit. Check Acct Number."},
    {4018, "Merchant ID Missing."},
    {4019, "TStream Type Missing."},
    {4020, "Internal Server Error! Could Not Encrypt Response CALL PROVIDER."},
    {4022, "Invoice Number Missing."},
    {4025, "Reference Number Missing."},
    {100201, "Transaction Type"},
    {100202, "Operator Id"},
    {100203, "Memo"},
    {100204, "Account Number"},
    {100205, "Expiration Date"},
    {100206, "Auth Code"},
    {100207, "Reference Number"},
    {100208, "Auth Amount"},
    {100209, "Cash Back Amount"},
    {100210, "Gratuity Amount"},
    {100211, "Purchase Amount"},
    {100212, "Mag Stripe"},
    {100213, "Pin Block"},
    {100214, "DervdKey"},
    {100215, "State Code"},
    {100216, "Date of Birth"},
    {100217, "CheckType"},
    {100218, "Routing #"},
    {100219, "Invalid TranCode."},
    {100220, "Merchant ID."},
    {100221, "TStream Type."},
    {100222, "Batch Number"},
    {100223, "Batch Item Count."},
    {100224, "MICR Input Type"},
    {100225, "Driver's License"},
    {100226, "Sequence Number"},
    {100228, "Card Type"},
    {100230, "Tax Amount"},
};

constexpr const char* InvalidFieldPrefix = "Invalid Field - ";
constexpr const char* UndefinedText = "Error to be defined.";

std::string SixDigits(std::int32_t code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%06d", static_cast<int>(code));
    return buffer;
}

}  // namespace

const char* CCmdResponse::StatusWord(std::string_view statusLetter) {
    if (statusLetter == "A") return "Approved";
    if (statusLetter == "D") return "Declined";
    if (statusLetter == "S") return "Success";
    return "Error";
}

std::string CCmdResponse::BuildElement(std::int32_t returnCode, std::string_view statusLetter,
                                       const std::string& text, const std::string& trace) {
    QTMXReturnCode = SixDigits(returnCode);
    CmdStatus = StatusWord(statusLetter);
    TextResponse = text;
    UserTraceData = trace;

    std::string element;
    element.reserve(200 + TextResponse.size() + UserTraceData.size());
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

std::span<const ReturnCodeRow> ReturnCodeRows() { return ReturnCodeTable; }

const char* FindReturnCodeText(std::int32_t code) {
    for (const ReturnCodeRow& row : ReturnCodeTable) {
        if (row.Code == code) return row.Text;
    }
    return nullptr;
}

std::string ErrorText(std::int32_t& code, const std::string& hostErrorText) {
    const char* text = FindReturnCodeText(code);
    if (text == nullptr) {
        code = CodeUndefined;
        return UndefinedText;
    }
    if (code == CodeSendFailed) return hostErrorText;
    if (code > 100200 && code < 100231) return std::string(InvalidFieldPrefix) + text;
    return text;
}

}  // namespace vornique
