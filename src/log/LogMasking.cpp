#include "log/LogMasking.h"

#include "platform/ControlChars.h"

namespace vornique {
namespace {

constexpr char FrameMarkerOut[] = {FS, '1'};
constexpr char FrameMarkerIn[] = {FS, '2'};
constexpr std::string_view SentTo = "sent to";
constexpr std::string_view ReceivedFrom = "received from";

void EraseFirstSpan(std::string& text, char open, char close) {
    const auto first = text.find(open);
    if (first == std::string::npos) return;
    const auto last = text.find(close, first + 1);
    if (last == std::string::npos) return;
    text.erase(first, last - first + 1);
}

}  // namespace

std::string MaskLogEntry(std::string_view entry) {
    auto marker = entry.find(std::string_view(FrameMarkerOut, 2));
    if (marker == std::string_view::npos) marker = entry.find(std::string_view(FrameMarkerIn, 2));

    if (marker != std::string_view::npos) {
        // The address words are looked for after the frame only: one found
        // before it would leave the frame itself in the file.
        auto words = entry.find(SentTo, marker);
        if (words == std::string_view::npos) words = entry.find(ReceivedFrom, marker);
        if (words == std::string_view::npos) return std::string(entry);
        std::string masked;
        masked.reserve(marker + EncryptedMsgText.size() + (entry.size() - words));
        masked.append(entry.substr(0, marker));
        masked.append(EncryptedMsgText);
        masked.append(entry.substr(words));
        return masked;
    }

    std::string masked(entry);
    EraseFirstSpan(masked, DC1, DC2);
    EraseFirstSpan(masked, RS, US);
    return masked;
}

}  // namespace vornique
