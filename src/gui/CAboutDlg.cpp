/*
 * Builds the About box: the program icon, name and version in a grid beside an OK button, with
 * blue text on a white background set through the dialog's palette.
 */
#include "gui/CAboutDlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStyle>

#include "gui/GuiResources.h"
#include "platform/ControlChars.h"

namespace vornique {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Vornique"));

    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
    setPalette(palette);
    // Makes the dialog fill its background with the palette's white Window colour.
    setAutoFillBackground(true);

    auto* icon = new QLabel(this);
    icon->setPixmap(ProgramIcon().pixmap(32, 32));
    auto* name = new QLabel(QStringLiteral("Vornique gift and stored-value card gateway"), this);
    m_version = new QLabel(QString::fromLatin1(VersionText), this);
    m_version->setObjectName(QStringLiteral("version"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    // The button keeps the ordinary look; only the texts are blue.
    buttons->setPalette(style()->standardPalette());

    // Column 0 holds the icon across both rows, column 1 the name over the version, and column 2
    // the buttons across both rows; the fixed size constraint keeps the dialog at the layout's
    // size hint, so it cannot be resized.
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(18, 18, 18, 12);
    layout->setHorizontalSpacing(16);
    layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
    layout->addWidget(name, 0, 1);
    layout->addWidget(m_version, 1, 1);
    layout->addWidget(buttons, 0, 2, 2, 1, Qt::AlignTop);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

QString CAboutDlg::VersionFieldText() const { return m_version->text(); }

}  // namespace vornique
