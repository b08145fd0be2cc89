/*
 * Shows the stored merchant parameters in disabled, read-only fields. Lane Setup opens the lane
 * dialog without closing this one. Change opens the parameter editor, and once that editor has
 * stored a new set, this dialog refreshes its fields and closes as Accepted. OK first checks the
 * field lengths against the limits below.
 */
#include "gui/CSetupDlg.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "config/CMerchantParamStore.h"
#include "gui/CLaneDialogs.h"
#include "gui/CParamEditorDlg.h"
#include "gui/CQtOperatorUi.h"
#include "gui/GuiResources.h"

namespace vornique {

namespace {

// Length limits used by accept and for sizing the edits.
constexpr int BinLength = 6;
constexpr int TerminalIdLength = 16;
constexpr int PasswordLength = 12;
constexpr int EditFontPixels = 26;

// Read-only and disabled, so the operator cannot type; values come only from ShowValues. The
// digits pattern also matches an empty field.
QLineEdit* ReadOnlyEdit(QWidget* parent, const char* name, bool digitsOnly) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setReadOnly(true);
    edit->setEnabled(false);
    if (digitsOnly) {
        // The validator is parented to the edit and is deleted with it.
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    }
    return edit;
}

QCheckBox* ReadOnlyCheck(QWidget* parent, const char* name, const char* text) {
    auto* check = new QCheckBox(QString::fromLatin1(text), parent);
    check->setObjectName(QLatin1String(name));
    check->setEnabled(false);
    return check;
}

}  // namespace

CSetupDlg::CSetupDlg(CQtOperatorUi& ui, QWidget* parent) : QDialog(parent), m_ui(ui) {
    setWindowTitle(QString::fromLatin1(SetupDialogTitle));

    auto* group = new QGroupBox(QStringLiteral("Merchant Information"), this);
    m_bin = ReadOnlyEdit(group, "bin", true);
    m_terminalId = ReadOnlyEdit(group, "terminalId", true);
    m_usePassword = ReadOnlyCheck(group, "usePassword", "Use Client / Server Password");
    m_password = ReadOnlyEdit(group, "password", false);
    m_doNotConnect = ReadOnlyCheck(group, "doNotConnect", "Do Not Connect to Vede on Startup");
    m_goToTray = ReadOnlyCheck(group, "goToTray", "Go To System Tray when Minimized.");
    m_maxLanes = ReadOnlyEdit(group, "maxLanes", true);
    m_maxLanes->setAlignment(Qt::AlignCenter);
    m_maxLanes->setMaximumWidth(60);

    // Monospaced, so width follows the character count. The BIN edit is at least as wide as seven
    // zeros, and the terminal ID edit as wide as seventeen.
    QFont editFont(QStringLiteral("COURIER NEW"));
    editFont.setStyleHint(QFont::TypeWriter);
    editFont.setPixelSize(EditFontPixels);
    for (QLineEdit* edit : {m_bin, m_terminalId, m_password}) edit->setFont(editFont);
    m_bin->setMinimumWidth(QFontMetrics(editFont).horizontalAdvance(QString(BinLength + 1, QLatin1Char('0'))));
    m_terminalId->setMinimumWidth(
        QFontMetrics(editFont).horizontalAdvance(QString(TerminalIdLength + 1, QLatin1Char('0'))));

    auto* grid = new QGridLayout(group);
    grid->addWidget(new QLabel(QStringLiteral("Asssigned BIN Number (6) Digits Fixed"), group), 0, 0);
    grid->addWidget(m_bin, 1, 0);
    grid->addWidget(new QLabel(QStringLiteral("Merchant Terminal ID (max 16 Digits)"), group), 0, 1);
    grid->addWidget(m_terminalId, 1, 1);
    grid->addWidget(m_usePassword, 2, 0);
    grid->addWidget(m_password, 3, 0);
    auto* switches = new QVBoxLayout;
    switches->addWidget(m_doNotConnect);
    switches->addWidget(m_goToTray);
    // The two switches span rows 2 and 3 of column 1, beside the password check and edit.
    grid->addLayout(switches, 2, 1, 2, 1);
    auto* lanes = new QHBoxLayout;
    lanes->addWidget(new QLabel(QStringLiteral("Max Lanes"), group));
    lanes->addWidget(m_maxLanes);
    lanes->addStretch();
    grid->addLayout(lanes, 4, 0);

    m_laneSetup = new QPushButton(QStringLiteral("Lane Setup"), this);
    m_laneSetup->setObjectName(QStringLiteral("laneSetup"));
    // Only OK is the default button, so Enter closes through accept.
    m_laneSetup->setAutoDefault(false);
    m_change = new QPushButton(QStringLiteral("Change..."), this);
    m_change->setObjectName(QStringLiteral("change"));
    m_change->setAutoDefault(false);
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("ok"));
    m_ok->setDefault(true);

    auto* buttons = new QVBoxLayout;
    buttons->addWidget(m_ok);
    buttons->addWidget(m_laneSetup);
    buttons->addWidget(m_change);
    buttons->addStretch();

    auto* layout = new QHBoxLayout(this);
    layout->addWidget(group, 1);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(m_ok, &QPushButton::clicked, this, &CSetupDlg::accept);
    connect(m_laneSetup, &QPushButton::clicked, this, &CSetupDlg::OnLaneSetup);
    connect(m_change, &QPushButton::clicked, this, &CSetupDlg::OnChange);

    ShowValues();
}

void CSetupDlg::ShowValues() {
    (void)CMerchantParamStore::Instance().Reload();  // what is stored now, also by the setup tool
    const CMerchantParamSet params = CMerchantParamStore::Instance().GetParams();
    // Only the exact value "Y" counts as on; any other value, including empty, leaves the box
    // unchecked. The password is shown only when it is in use.
    const bool usePassword = params.GetValue(ParamUsePassword) == "Y";
    m_bin->setText(ToQt(params.GetValue(ParamAssignedBin)));
    m_terminalId->setText(ToQt(params.GetValue(ParamMerchantTerminalId)));
    m_usePassword->setChecked(usePassword);
    m_password->setText(usePassword ? ToQt(params.GetValue(ParamPassword)) : QString());
    m_goToTray->setChecked(params.GetValue(ParamGoToTray) == "Y");
    m_doNotConnect->setChecked(params.GetValue(ParamDoNotConnect) == "Y");
    m_maxLanes->setText(ToQt(params.GetValue(ParamNumberOfLanes)));
}

// Checked in the order BIN, terminal ID, password, and only the first field that is too long is
// reported, e.g. a 7-digit BIN gives "Enter no more than 6 characters." and the dialog stays open.
void CSetupDlg::accept() {
    const std::pair<QLineEdit*, int> limits[] = {
        {m_bin, BinLength}, {m_terminalId, TerminalIdLength}, {m_password, PasswordLength}};
    for (const auto& [edit, limit] : limits) {
        if (edit->text().size() > limit) {
            m_ui.ShowMessage("Enter no more than " + std::to_string(limit) + " characters.");
            return;
        }
    }
    QDialog::accept();
}

void CSetupDlg::OnLaneSetup() {
    // The lane dialog's result does not affect this dialog.
    CLaneSetupDlg dialog(m_ui, this);
    (void)m_ui.RunDialog(dialog);
}

void CSetupDlg::OnChange() {
    CParamEditorDlg editor(m_ui, this);
    // Cancel in the editor leaves this dialog open with its fields unchanged.
    if (m_ui.RunDialog(editor) != QDialog::Accepted) return;
    // The new set is stored; closing as after OK restarts the interfaces with it.
    ShowValues();
    QDialog::accept();
}

}  // namespace vornique
