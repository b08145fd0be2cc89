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

// Return codes the documents carry besides those of the table.
inline constexpr std::int32_t CodeUndefined = 8888;
inline constexpr std::int32_t CodeSendFailed = 4003;
inline constexpr std::int32_t CodeEncryptFailed = 4020;
inline constexpr std::int32_t CodeServerVersion = 500000;

// One row of the return-code table of error documents.
struct ReturnCodeRow {
    std::int32_t Code;
    const char* Text;
};

// Every row, in table order.
std::span<const ReturnCodeRow> ReturnCodeRows();

// The text of a return-code table row, or nullptr when the code has none.
// 4003 has a row whose text is the host library's error at run time.
const char* FindReturnCodeText(std::int32_t code);

// The TextResponse of an error document for a code: the table text, with the
// "Invalid Field - " prefix for 100201 to 100230, the host error for 4003.
// A code without a row becomes 8888 "Error to be defined." (code is updated).
std::string ErrorText(std::int32_t& code, const std::string& hostErrorText);

}  // namespace vornique
