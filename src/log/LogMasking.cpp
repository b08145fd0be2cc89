/*
 * Turns a raw log entry into the text written to the log file. MaskLogEntry either replaces a
 * framed client message, from its FS marker up to the address words after it, with
 * EncryptedMsgText, or cuts the first DC1..DC2 and RS..US spans. Either way it then hands each
 * free-text element value to MaskCardNumbers, which overwrites long digit runs in place without
 * changing the string's length.
 */
#include "log/LogMasking.h"

#include <algorithm>

#include "platform/ControlChars.h"

namespace vornique {
namespace {

constexpr char FrameMarkerOut[] = {FS, '1'};
constexpr char FrameMarkerIn[] = {FS, '2'};
constexpr std::string_view SentTo = "sent to";
constexpr std::string_view ReceivedFrom = "received from";

constexpr std::size_t ShortestCardNumber = 13;
constexpr std::size_t LongestCardNumber = 19;
constexpr std::size_t DigitsShown = 4;

// Elements of the reply documents whose values a cashier or a lane typed.
constexpr std::string_view FreeTextElements[] = {"<Memo>", "<InvoiceNo>", "<OperatorID>", "<UserTraceData>"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void MaskFreeTextElements(std::string& text) {
    for (const std::string_view open : FreeTextElements) {
        // Masking only overwrites characters and never changes the length, so positions found
        // earlier stay valid and the search resumes just past the opening tag.
        for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + open.size())) {
            const std::size_t value = at + open.size();
            // The value runs to the next '<'; when none follows, find gives npos and
            // MaskCardNumbers clips that to the string's end.
            MaskCardNumbers(text, value, text.find('<', value));
        }
    }
}

void EraseFirstSpan(std::string& text, char open, char close) {
    const auto first = text.find(open);
    if (first == std::string::npos) return;
    const auto last = text.find(close, first + 1);
    if (last == std::string::npos) return;
    // Both delimiters go with the span; an opening delimiter with no closing one after it leaves
    // the text as it is.
    text.erase(first, last - first + 1);
}

}  // namespace

std::string MaskLogEntry(std::string_view entry) {
    // An outgoing frame is looked for first, and an incoming one only when there is no outgoing
    // one.
    auto marker = entry.find(std::string_view(FrameMarkerOut, 2));
    if (marker == std::string_view::npos) marker = entry.find(std::string_view(FrameMarkerIn, 2));

    if (marker != std::string_view::npos) {
        // The address words are looked for after the frame only: one found
        // before it would leave the frame itself in the file.
        auto words = entry.find(SentTo, marker);
        if (words == std::string_view::npos) words = entry.find(ReceivedFrom, marker);
        // A frame with no address words after it is returned as it came, with no masking at all.
        if (words == std::string_view::npos) return std::string(entry);
        std::string masked;
        masked.reserve(marker + EncryptedMsgText.size() + (entry.size() - words));
        masked.append(entry.substr(0, marker));
        masked.append(EncryptedMsgText);
        masked.append(entry.substr(words));
        MaskFreeTextElements(masked);
        return masked;
    }

    std::string masked(entry);
    EraseFirstSpan(masked, DC1, DC2);
    EraseFirstSpan(masked, RS, US);
    MaskFreeTextElements(masked);
    return masked;
}

void MaskCardNumbers(std::string& text, std::size_t begin, std::size_t end) {
    end = std::min(end, text.size());
    std::size_t i = begin;
    while (i < end) {
        if (!IsDigit(text[i])) {
            ++i;
            continue;
        }
        std::size_t run = i;
        while (run < end && IsDigit(text[run])) ++run;
        const std::size_t length = run - i;
        if (length >= ShortestCardNumber && length <= LongestCardNumber) {
            // Length is at least 13 here, so run - DigitsShown cannot wrap; for example, a
            // 16-digit run starting at i becomes twelve X followed by its last four digits.
            for (std::size_t k = i; k < run - DigitsShown; ++k) text[k] = 'X';
        }
        i = run;
    }
}

}  // namespace vornique
