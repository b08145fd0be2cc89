#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transaction/CRequest.h"

namespace vornique {

// Host answer layout as the gateway reads it: fields separated by FS, numbered
// from 1. Field 3 ends in the six-digit request number; offsets 15..17 of the
// whole answer carry the code to send with the next request.

// Application identifier the host knows this gateway by.
inline constexpr const char* HostApplicationId = "KQ73HTWD";

// Shortest host answer that ParseHostAnswer reads.
inline constexpr std::size_t MinHostAnswerLength = 26;

// Reads a host answer; an answer shorter than MinHostAnswerLength is only
// marked TooShort.
CHostAnswer ParseHostAnswer(const std::string& answer);

// Text between the second and third FS of an answer; empty when the answer
// holds fewer than three FS.
std::string HostAnswerTag(std::string_view answer);

// The request number an answer's tag names: its last six characters read as a
// decimal number. Nothing when the tag is shorter than six characters (a
// "short" tag) or when those six are not all digits (then no request can be
// meant, so the answer counts as unmatched).
std::optional<std::int32_t> HostAnswerSequenceNo(std::string_view tag);

// The carry code before any answer has handed one on, and in place of one
// that cannot be sent.
inline constexpr const char* InitialCarryCode = "000";

// The carry code an answer longer than 18 characters hands on: its three
// characters at offsets 15..17 when all are printable (so none is a field
// separator, which would shift the fields of the next request), else
// InitialCarryCode with Usable false. Nothing for a shorter answer (the
// carry code then stays).
struct CCarryCodeRead {
    std::string Code;
    bool Usable = true;
};
std::optional<CCarryCodeRead> HostAnswerCarryCode(std::string_view answer);

// The ProcessingCode of a TranCodeId; empty for a TranCodeId the host is not
// sent.
std::string_view ProcessingCode(std::int32_t tranCodeId);

}  // namespace vornique
