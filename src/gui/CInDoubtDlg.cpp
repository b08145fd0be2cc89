/*
 * Lists the journal's open in-doubt rows in a read-only table and lets the operator close one with
 * a text. Reload reopens the journal each time, fills the table and the parallel id list m_ids,
 * and appends outage lines to the note. Resolve reads the selected row's id from m_ids, writes the
 * resolution through a fresh reader, calls the callback and reloads. The table row index is what
 * links a selection to its journal id, so the two must be rebuilt together.
 */
#include "gui/CInDoubtDlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "journal/CJournalReader.h"

namespace vornique {

namespace {

QString Text(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

CInDoubtDlg::CInDoubtDlg(std::filesystem::path directory, std::function<void()> onResolved, QWidget* parent)
    : QDialog(parent), m_directory(std::move(directory)), m_onResolved(std::move(onResolved)) {
    setWindowTitle(QStringLiteral("Transactions in doubt"));
    resize(900, 360);

    m_list = new QTableWidget(0, 8, this);
    m_list->setHorizontalHeaderLabels({QStringLiteral("Row"), QStringLiteral("Received"), QStringLiteral("Client"),
                                       QStringLiteral("TranCode"), QStringLiteral("Account"), QStringLiteral("Amount"),
                                       QStringLiteral("Why in doubt"), QStringLiteral("What to do")});
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->horizontalHeader()->setStretchLastSection(true);
    m_list->verticalHeader()->hide();

    m_resolution = new QLineEdit(this);
    m_resolution->setPlaceholderText(QStringLiteral("What was done, for example: voided at lane 3"));
    m_resolution->setMaxLength(200);
    m_resolve = new QPushButton(QStringLiteral("&Resolve"), this);
    connect(m_resolve, &QPushButton::clicked, this, [this] { (void)Resolve(); });
    m_note = new QLabel(this);
    m_note->setWordWrap(true);

    auto* resolveRow = new QHBoxLayout;
    resolveRow->addWidget(new QLabel(QStringLiteral("Resolution:"), this));
    resolveRow->addWidget(m_resolution, 1);
    resolveRow->addWidget(m_resolve);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_list, 1);
    layout->addLayout(resolveRow);
    layout->addWidget(m_note);
    layout->addWidget(buttons);
    Reload();
}

void CInDoubtDlg::Reload() {
    // m_ids and the table are cleared together; if the journal cannot be opened, both stay empty
    // and only the note explains why.
    m_ids.clear();
    m_list->setRowCount(0);
    CJournalReader reader;
    std::string error;
    if (!reader.Open(m_directory, error)) {
        m_note->setText(Text("The transaction journal cannot be read: " + error));
        return;
    }
    const auto rows = reader.OpenInDoubt();
    m_list->setRowCount(static_cast<int>(rows.size()));
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const CJournalRow& r = rows[static_cast<std::size_t>(i)];
        m_ids.push_back(r.Id);
        // Received keeps at most the first 19 characters, and a shorter text is kept whole. The
        // doubt column adds a marker when the row records the server as not running.
        const QStringList cells = {QString::number(r.Id), Text(r.ReceivedAt.substr(0, 19)), Text(r.ClientName),
                                   Text(r.TranCode),      Text(r.Account),                  Text(AmountText(r.AuthorizeAmount)),
                                   Text(DoubtText(r.Doubt) + std::string(r.ServerNotRunning ? " (server not running)" : "")),
                                   Text(DoubtAdvice(r.Doubt))};
        for (int c = 0; c < cells.size(); ++c) m_list->setItem(i, c, new QTableWidgetItem(cells[c]));
    }
    QString note = rows.empty() ? QStringLiteral("No transaction is in doubt.")
                                : QStringLiteral("%1 in doubt. Select one, say what was done, Resolve.").arg(rows.size());
    // The spans for which this list is incomplete.
    for (const auto& outage : reader.Outages({})) note += QStringLiteral("\n") + Text(OutageLine(outage));
    m_note->setText(note);
}

bool CInDoubtDlg::Resolve() {
    // With no current row, currentRow is -1; RowId gives 0 for that or for any row past m_ids, so
    // both cases read as nothing selected.
    const int row = m_list->currentRow();
    const std::int64_t id = RowId(row);
    const std::string text = m_resolution->text().trimmed().toStdString();
    if (id == 0) {
        m_note->setText(QStringLiteral("Select the row to resolve."));
        return false;
    }
    if (text.empty()) {
        m_note->setText(QStringLiteral("Say what was done before resolving."));
        return false;
    }
    CJournalReader reader;
    std::string error;
    // A new reader is opened for each call, since the one from Reload is not kept. Either failure
    // leaves the error in the note and the typed text in place for another try.
    if (!reader.Open(m_directory, error) || !reader.Resolve(id, text, error)) {
        m_note->setText(Text("Not resolved: " + error));
        return false;
    }
    m_resolution->clear();
    // The callback runs only after the journal has accepted the resolution, and before the list is
    // reloaded.
    if (m_onResolved) m_onResolved();
    Reload();
    return true;
}

}  // namespace vornique
