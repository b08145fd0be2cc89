#pragma once

#include <string>
#include <string_view>

namespace vornique {

// Stands in the log files for a framed client message.
inline constexpr std::string_view EncryptedMsgText = " Encrypted Msg ] ";

// The text of an entry as the log file shows it: a framed client message
// (FS "1" or FS "2" up to the "sent to" / "received from" that follows it)
// becomes EncryptedMsgText; in an entry without a frame, the first DC1..DC2
// span and the first RS..US span are removed.
[[nodiscard]] std::string MaskLogEntry(std::string_view entry);

}  // namespace vornique
