#include "gui/GuiResources.h"

#include <QtGlobal>

// The resources live in a static library, whose registration the linker
// would drop unless something refers to it.
static void InitVorniqueResources() { Q_INIT_RESOURCE(vornique); }

namespace vornique {

namespace {

QIcon IconFromSizes(const char* name, std::initializer_list<int> sizes) {
    static const bool registered = (InitVorniqueResources(), true);
    (void)registered;
    QIcon icon;
    for (int size : sizes) icon.addFile(QStringLiteral(":/icons/%1-%2.png").arg(QLatin1String(name)).arg(size));
    return icon;
}

}  // namespace

QIcon ProgramIcon() { return IconFromSizes("vornique", {16, 32, 64}); }
QIcon SetupIcon() { return IconFromSizes("setup", {16, 32}); }
QIcon AboutIcon() { return IconFromSizes("about", {16, 32}); }

QString DisplayLines(const std::string& text) {
    QString shown = ToQt(text);
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return shown;
}

}  // namespace vornique
