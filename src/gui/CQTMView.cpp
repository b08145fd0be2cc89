#include "gui/CQTMView.h"

#include <QHeaderView>
#include <QShowEvent>

#include "gui/CQtOperatorUi.h"
#include "gui/CSetupDlg.h"

namespace vornique {

CQTMView::CQTMView(CQtOperatorUi& ui, int listenPort, QWidget* parent, CJournalSettings journal)
    : QTreeWidget(parent),
      m_ui(ui),
      m_controller(std::make_unique<CInterfaceController>(ui, listenPort, std::move(journal))) {
    setColumnCount(1);
    setHeaderLabels({QString::fromLatin1(TrafficColumnTitle)});
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setItemsExpandable(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    header()->setStretchLastSection(false);
    m_ui.AttachTrafficList(this);
}

CQTMView::~CQTMView() {
    m_ui.StopTimer();
    // The controller's destruction ends the host link's threads; only then
    // can nothing post to it any more.
    m_controller.reset();
    m_ui.DropPostedTasks();
}

void CQTMView::showEvent(QShowEvent* event) {
    QTreeWidget::showEvent(event);
    if (m_shown) return;
    m_shown = true;
    setColumnWidth(0, viewport()->width());
    // Queued, so the window is up and drawn before the interfaces start.
    QMetaObject::invokeMethod(this, &CQTMView::OnStartInterfaces, Qt::QueuedConnection);
}

void CQTMView::OnStartInterfaces() {
    if (m_closing) return;
    m_controller->StartInterfaces();
}

int CQTMView::StopInterfaces() {
    m_closing = true;
    m_controller->StopInterfaces();
    return 0;
}

void CQTMView::OnSetup() {
    CSetupDlg dialog(m_ui, window());
    // Re-read first: the setup tool may have stored parameters meanwhile.
    if (m_ui.RunDialog(dialog) == QDialog::Accepted) m_controller->ReloadInterfaces();
}

void CQTMView::InsertLine(const QString& line) { insertTopLevelItem(0, new QTreeWidgetItem(QStringList{line})); }

void CQTMView::TrimTo(int keep) {
    setUpdatesEnabled(false);
    while (topLevelItemCount() > keep) {
        std::unique_ptr<QTreeWidgetItem> dropped(takeTopLevelItem(topLevelItemCount() - 1));
    }
    setUpdatesEnabled(true);
}

QStringList CQTMView::Lines() const {
    QStringList lines;
    for (int i = 0; i < topLevelItemCount(); ++i) lines << topLevelItem(i)->text(0);
    return lines;
}

}  // namespace vornique
