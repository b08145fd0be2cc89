/*
 * Implements two dialogs for lane descriptions. CLaneSetupDlg reads the lane rows from the lanes
 * file against the current merchant parameters and shows them in a read-only table with single-row
 * selection. Edit or a double-click opens CLaneEditDlg on the selected row, saves the result
 * straight to the lanes file and refills the list. CLaneEditDlg shows the lane identifier without
 * letting it change, and checks the pair with CheckLaneEdit before it closes with OK. All messages
 * go through the shared CQtOperatorUi.
 */
#include "gui/CLaneDialogs.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <vector>

#include "config/CLanesFile.h"
#include "config/CMerchantParamStore.h"
#include "gui/CQtOperatorUi.h"
#include "gui/GuiResources.h"

namespace vornique {

namespace {

constexpr int LaneIdColumnWidth = 150;
constexpr int DescriptionColumnWidth = 200;
constexpr const char* NotSavedText = "The lane description could not be saved - see the log.";

}  // namespace

CLaneSetupDlg::CLaneSetupDlg(CQtOperatorUi& ui, QWidget* parent) : QDialog(parent), m_ui(ui) {
    setWindowTitle(QString::fromLatin1(LaneSetupTitle));

    m_list = new QTableWidget(0, 2, this);
    m_list->setObjectName(QStringLiteral("lanes"));
    m_list->setHorizontalHeaderLabels({QStringLiteral("Lane ID"), QStringLiteral("Description")});
    m_list->setColumnWidth(0, LaneIdColumnWidth);
    m_list->setColumnWidth(1, DescriptionColumnWidth);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setShowGrid(true);
    m_list->verticalHeader()->hide();
    // Each row is one text line tall plus 6 pixels of padding.
    m_list->verticalHeader()->setDefaultSectionSize(m_list->fontMetrics().height() + 6);
    m_list->horizontalHeader()->setStretchLastSection(true);
    // Both columns plus 24 pixels of room: 150 + 200 + 24 = 374.
    m_list->setMinimumWidth(LaneIdColumnWidth + DescriptionColumnWidth + 24);

    m_edit = new QPushButton(QStringLiteral("Edit"), this);
    m_edit->setObjectName(QStringLiteral("edit"));
    // Keeps Enter from pressing Edit, so it goes to the default OK button instead.
    m_edit->setAutoDefault(false);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Vertical, this);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);

    auto* side = new QVBoxLayout;
    side->addWidget(m_edit);
    side->addWidget(buttons);
    side->addStretch();
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(m_list, 1);
    layout->addLayout(side);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(m_edit, &QPushButton::clicked, this, &CLaneSetupDlg::OnEdit);
    connect(m_list, &QTableWidget::cellDoubleClicked, this, &CLaneSetupDlg::OnEdit);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    FillLaneList();
}

void CLaneSetupDlg::FillLaneList() {
    std::vector<CLaneRow> rows;
    // The returned text is empty on success; any other text is shown as it is.
    const std::string message = CLanesFile().FillLaneRows(CMerchantParamStore::Instance().GetParams(), rows);
    if (!message.empty()) {
        m_ui.ShowMessage(message);
        return;
    }
    // Updates are paused while every item is set, so the table repaints once at the end.
    m_list->setUpdatesEnabled(false);
    // clearContents drops the items but keeps the header labels.
    m_list->clearContents();
    m_list->setRowCount(static_cast<int>(rows.size()));
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        m_list->setItem(row, 0, new QTableWidgetItem(ToQt(rows[row].Id)));
        m_list->setItem(row, 1, new QTableWidgetItem(ToQt(rows[row].Description)));
    }
    m_list->setUpdatesEnabled(true);
}

void CLaneSetupDlg::OnEdit() {
    const QList<QTableWidgetItem*> selected = m_list->selectedItems();
    if (selected.isEmpty()) {
        m_ui.ShowMessage(LaneMsgSelectItem);
        return;
    }
    // With single-row selection, every selected item lies in the same row, so the first item gives
    // that row.
    const int row = selected.front()->row();
    const QTableWidgetItem* id = m_list->item(row, 0);
    const QTableWidgetItem* description = m_list->item(row, 1);
    // A missing cell yields an empty text instead of being dereferenced.
    CLaneEditDlg editor(m_ui, id ? id->text() : QString(), description ? description->text() : QString(), this);
    // Only an Accepted result reaches the save, and CLaneEditDlg::accept gives that only after
    // CheckLaneEdit passes.
    if (m_ui.RunDialog(editor) != QDialog::Accepted) return;
    if (!CLanesFile().SaveLaneDescription(FromQt(editor.LaneId()), FromQt(editor.Description()))) {
        m_ui.ShowMessage(NotSavedText);
    }
    // The list is refilled even after a failed save, and the same row index is selected again.
    FillLaneList();
    m_list->selectRow(row);
}

CLaneEditDlg::CLaneEditDlg(CQtOperatorUi& ui, const QString& laneId, const QString& description, QWidget* parent)
    : QDialog(parent), m_ui(ui) {
    setWindowTitle(QString::fromLatin1(LaneEditTitle));

    m_laneId = new QLineEdit(laneId, this);
    m_laneId->setObjectName(QStringLiteral("laneId"));
    m_laneId->setReadOnly(true);
    // Read-only and disabled, so LaneId returns the identifier passed in.
    m_laneId->setEnabled(false);
    m_laneId->setAlignment(Qt::AlignCenter);
    m_description = new QLineEdit(description, this);
    m_description->setObjectName(QStringLiteral("description"));
    m_description->setMinimumWidth(280);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Lane ID"), m_laneId);
    form->addRow(QStringLiteral("Description"), m_description);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    // Enter in the description field presses OK, which runs the check in accept.
    m_ok->setDefault(true);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(buttons, &QDialogButtonBox::accepted, this, &CLaneEditDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    m_description->setFocus();
}

QString CLaneEditDlg::LaneId() const { return m_laneId->text(); }

QString CLaneEditDlg::Description() const { return m_description->text(); }

void CLaneEditDlg::accept() {
    // CheckLaneEdit returns an empty string when the pair is acceptable; otherwise its message is
    // shown and the dialog stays open.
    const std::string message = CheckLaneEdit(FromQt(LaneId()), FromQt(Description()));
    if (!message.empty()) {
        m_ui.ShowMessage(message);
        return;
    }
    QDialog::accept();
}

}  // namespace vornique
