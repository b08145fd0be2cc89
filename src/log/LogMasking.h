#pragma once

#include <string>
#include <string_view>

namespace vornique {

// Stands in the log files for a framed client message.
inline constexpr std::string_view EncryptedMsgText = " Encrypted Msg ] ";

// The text of an entry as the log file shows it: a framed client message
// (FS "1" or FS "2" up to the "sent to" / "received from" that follows it)
// becomes EncryptedMsgText; in an entry without a frame, the first DC1..DC2
// span and the first RS..US span are removed. Then card numbers are masked
// (MaskCardNumbers) in the free-text elements of the documents an entry
// holds: Memo, InvoiceNo, OperatorID and UserTraceData.
[[nodiscard]] std::string MaskLogEntry(std::string_view entry);

// Card numbers typed into free text: every run of 13 to 19 digits between
// `begin` and `end` keeps its last four digits, the others become "X", as an
// account number is shown. Stored-value card numbers often carry no check
// digit, so every such run counts; longer or shorter runs are left alone.
void MaskCardNumbers(std::string& text, std::size_t begin = 0, std::size_t end = std::string::npos);

}  // namespace vornique
