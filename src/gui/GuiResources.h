#pragma once

#include <QIcon>
#include <QString>

#include <string>

namespace vornique {

// The window's own icons, from the resource file.
QIcon ProgramIcon();
QIcon SetupIcon();
QIcon AboutIcon();

// The system's texts are UTF-8 std::string; these convert at the window's edge.
inline QString ToQt(const std::string& text) { return QString::fromStdString(text); }
inline std::string FromQt(const QString& text) { return text.toStdString(); }

// A text with CR LF or lone CR line breaks as a dialog shows it (LF only).
QString DisplayLines(const std::string& text);

}  // namespace vornique
