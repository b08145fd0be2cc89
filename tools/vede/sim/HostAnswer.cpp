/*
 * Builds the simulated host's answer texts and rewrites their tag, the sequence field that ties an
 * answer to its request. BuildAnswer and BuildShortAnswer join fields with FieldSeparator so that
 * the tag always sits between the second and third separator. TagBounds finds that span, and both
 * AnswerTag and WithTag rely on it. WithUnmatchedTag and WithNextTag make mismatched answers by
 * swapping only that span and leaving every other character as it was.
 */
#include "vede/sim/HostAnswer.h"

#include <cstdio>

#include "vede/sim/HostRequest.h"

namespace vornique::vede {

namespace {

// Positions of the second and third separator, or npos.
std::pair<std::size_t, std::size_t> TagBounds(std::string_view answer) {
    // An answer with fewer than three separators has no tag; callers see npos in the first
    // position and leave the answer as it is.
    std::size_t at = answer.find(FieldSeparator);
    if (at == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
    const std::size_t second = answer.find(FieldSeparator, at + 1);
    if (second == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
    const std::size_t third = answer.find(FieldSeparator, second + 1);
    if (third == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
    return {second, third};
}

}  // namespace

std::string BuildAnswer(const CAnswerFields& fields, const std::tm& hostTime) {
    char stamp[80];
    // Year modulo 100, month, day, hour, minute and second as two digits each; tm_mon counts from
    // 0, hence the plus one. Exactly 12 characters are appended so that the later offsets of field
    // 1 stay fixed.
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d%02d", hostTime.tm_year % 100, hostTime.tm_mon + 1,
                  hostTime.tm_mday, hostTime.tm_hour, hostTime.tm_min, hostTime.tm_sec);
    std::string text;
    text.reserve(64 + fields.Text.size());
    text.append(fields.Code).append("0").append(stamp, 12).append(fields.Carry).append(fields.RefNo);
    text.push_back(FieldSeparator);
    text.append(fields.Text);
    text.push_back(FieldSeparator);
    text.append(fields.Sequence);
    text.push_back(FieldSeparator);
    text.append(fields.Balance);
    text.push_back(FieldSeparator);
    text.append(fields.AuthCode);
    return text;
}

std::string NextCarry(std::string_view received) {
    int value = 0;
    // Anything but three digits restarts the count: "abc" gives "001", "041" gives "042", and
    // "999" wraps to "000".
    if (received.size() == 3 && IsDigits(received)) value = std::stoi(std::string(received));
    char next[8];
    std::snprintf(next, sizeof next, "%03d", (value + 1) % 1000);
    return next;
}

std::string BuildShortAnswer(std::string_view sequence) {
    std::string text(Answer::ShortAnswer);
    text.push_back(FieldSeparator);
    text.push_back(FieldSeparator);
    text.append(sequence);
    text.push_back(FieldSeparator);
    return text;
}

std::string AnswerTag(std::string_view answer) {
    const auto [second, third] = TagBounds(answer);
    if (second == std::string_view::npos) return {};
    return std::string(answer.substr(second + 1, third - second - 1));
}

namespace {

std::string WithTag(std::string_view answer, std::string_view tag) {
    const auto [second, third] = TagBounds(answer);
    if (second == std::string_view::npos) return std::string(answer);
    // Keeps everything up to and including the second separator, puts in the new tag, then appends
    // the rest from the third separator on.
    std::string text(answer.substr(0, second + 1));
    text.append(tag);
    text.append(answer.substr(third));
    return text;
}

}  // namespace

std::string WithUnmatchedTag(std::string_view answer) { return WithTag(answer, Answer::UnmatchedTag); }

std::string WithNextTag(std::string_view answer) {
    const std::string tag = AnswerTag(answer);
    if (tag.size() != 6 || tag.find_first_not_of("0123456789") != std::string::npos) return std::string(answer);
    // Wraps without ever producing zero: "000123" becomes "000124", while "999999" becomes 999999
    // % 999999 + 1 = 1, written "000001".
    const int next = std::stoi(tag) % 999999 + 1;
    char text[8];
    std::snprintf(text, sizeof text, "%06d", next);
    return WithTag(answer, text);
}

}  // namespace vornique::vede
