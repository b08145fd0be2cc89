#pragma once

#include <string>

namespace vornique {

// Syslog priorities of the lines the server writes on standard error.
enum class LinePriority { Error = 3, Warning = 4, Info = 6 };

// True when standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode): lines then carry a "<n>" priority prefix.
bool StderrIsJournal();

// One line on standard error: "vornique-server: <text>", with its priority
// prefix when the journal reads it, plain otherwise. A message box's line
// break (CR LF) becomes a blank, so that the message stays one line; a text
// of several lines (LF) gets the priority on each.
void WriteStderrLine(LinePriority priority, const std::string& text);

// The text with each CR LF replaced by one blank (none where a blank is next to it).
std::string JoinBoxLines(const std::string& text);

}  // namespace vornique
