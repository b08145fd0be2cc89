/*
 * Builds a dialog with one labelled edit for each parameter of the stored set, plus a row that
 * imports a whole record text into those edits. Import only fills the edits. OK applies every edit
 * to the stored set and stores the result only when no field is refused. All refusals from one
 * attempt go to the operator interface as a single message, and the dialog stays open.
 */
#include "gui/CParamEditorDlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <vector>

#include "config/CMerchantParamStore.h"
#include "config/CParamEdit.h"
#include "gui/CQtOperatorUi.h"
#include "gui/GuiResources.h"

namespace vornique {

namespace {

constexpr const char* NotStoredText = "The parameters were not stored:";
constexpr const char* ImportRefusedText = "The record was not imported:";

// Joins the heading and the refusals one per line, e.g. "X:" with {"a", "b"} gives "X:\na\nb".
// With no refusals only the heading remains.
std::string Listed(const char* heading, const std::vector<std::string>& refusals) {
    std::string text = heading;
    for (const auto& refusal : refusals) text += "\n" + refusal;
    return text;
}

}  // namespace

CParamEditorDlg::CParamEditorDlg(CQtOperatorUi& ui, QWidget* parent) : QDialog(parent), m_ui(ui) {
    setWindowTitle(QString::fromLatin1(ParamEditorTitle));
    // The setup tool may have stored parameters since they were read: an
    // edit starts from what is stored, not from an older copy.
    (void)CMerchantParamStore::Instance().Reload();
    const CMerchantParamSet current = CMerchantParamStore::Instance().GetParams();

    auto* values = new QGroupBox(QStringLiteral("Parameters"), this);
    auto* grid = new QGridLayout(values);
    int row = 0;
    // One row per parameter in the stored set: the name with its index, the edit, and the rule
    // text greyed out. m_values is keyed by index and is fixed here; ValueEdit, ShowSet and accept
    // all walk it.
    for (const auto& [index, param] : current.Params()) {
        auto* label = new QLabel(QStringLiteral("%1 (%2)").arg(ToQt(param.Name)).arg(index), values);
        auto* edit = new QLineEdit(values);
        // Each edit is named by its index, e.g. "param3", so it can be found by name.
        edit->setObjectName(QStringLiteral("param%1").arg(index));
        label->setBuddy(edit);
        auto* rule = new QLabel(ToQt(param.Type.RuleText()), values);
        rule->setEnabled(false);
        grid->addWidget(label, row, 0);
        grid->addWidget(edit, row, 1);
        grid->addWidget(rule, row, 2);
        m_values[index] = edit;
        ++row;
    }
    // Only the edit column takes extra width.
    grid->setColumnStretch(1, 1);

    auto* importBox = new QGroupBox(QStringLiteral("Import a record text"), this);
    m_record = new QLineEdit(importBox);
    m_record->setObjectName(QStringLiteral("record"));
    m_record->setPlaceholderText(QStringLiteral("1;10;123456;...;"));
    m_import = new QPushButton(QStringLiteral("Import"), importBox);
    m_import->setObjectName(QStringLiteral("import"));
    // Not auto-default: focus on Import does not make it the button that Enter presses.
    m_import->setAutoDefault(false);
    auto* importRow = new QHBoxLayout(importBox);
    importRow->addWidget(m_record, 1);
    importRow->addWidget(m_import);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(QStringLiteral("ok"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(values);
    layout->addWidget(importBox);
    layout->addWidget(buttons);
    // The dialog takes its layout's size and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(buttons, &QDialogButtonBox::accepted, this, &CParamEditorDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CParamEditorDlg::reject);
    connect(m_import, &QPushButton::clicked, this, &CParamEditorDlg::OnImport);

    ShowSet(current);
}

// Null for an index that had no edit when the dialog was built.
QLineEdit* CParamEditorDlg::ValueEdit(int index) const {
    const auto it = m_values.find(index);
    return it == m_values.end() ? nullptr : it->second;
}

// Only indices with an edit are written; other values in the set are not shown.
void CParamEditorDlg::ShowSet(const CMerchantParamSet& set) {
    for (auto& [index, edit] : m_values) edit->setText(ToQt(set.GetValue(index)));
}

void CParamEditorDlg::OnImport() {
    CMerchantParamSet imported;
    std::vector<std::string> refusals;
    // The record text is trimmed before parsing. On refusal the edits keep their contents.
    if (!ImportRecordText(FromQt(m_record->text().trimmed()), imported, refusals)) {
        m_ui.ShowMessage(Listed(ImportRefusedText, refusals));
        return;
    }
    // Shown, not stored: OK stores it like any other entry.
    ShowSet(imported);
}

void CParamEditorDlg::accept() {
    // Starts again from the stored set, so a parameter without an edit keeps its stored value.
    // Every field is tried before anything is reported, so the operator sees all refusals at once.
    CMerchantParamSet set = CMerchantParamStore::Instance().GetParams();
    std::vector<std::string> refusals;
    for (const auto& [index, edit] : m_values) {
        std::string refusal;
        if (!ApplyParamValue(set, index, FromQt(edit->text()), refusal)) refusals.push_back(refusal);
    }
    if (!refusals.empty()) {
        m_ui.ShowMessage(Listed(NotStoredText, refusals));
        return;
    }
    CParamError error;
    // A store failure reports the store's text and number, e.g. "...\nText (7)", and leaves the
    // dialog open.
    if (!CMerchantParamStore::Instance().SetParams(set, &error)) {
        m_ui.ShowMessage(std::string(NotStoredText) + "\n" + error.Text + " (" + std::to_string(error.Number) + ")");
        return;
    }
    // The dialog is Accepted only after the set is stored.
    QDialog::accept();
}

}  // namespace vornique
