#pragma once

#include <QDialog>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace vornique {

// Transactions | Transactions in doubt: the open rows in doubt of the
// transaction journal, each with what to do about it, and Resolve, which
// closes the selected row with the operator's text.
class CInDoubtDlg final : public QDialog {
    Q_OBJECT
public:
    // `onResolved` runs after each resolved row (the status bar counts again).
    CInDoubtDlg(std::filesystem::path directory, std::function<void()> onResolved, QWidget* parent = nullptr);

    // Reads the open rows again.
    void Reload();
    // Resolves the selected row with the resolution text; false (and the
    // reason shown) when no row is selected, the text is empty or the
    // journal refuses.
    bool Resolve();

    QTableWidget* List() const { return m_list; }
    QLineEdit* ResolutionField() const { return m_resolution; }
    QPushButton* ResolveButton() const { return m_resolve; }
    QLabel* Note() const { return m_note; }
    std::int64_t RowId(int row) const { return row >= 0 && row < static_cast<int>(m_ids.size()) ? m_ids[row] : 0; }

private:
    std::filesystem::path m_directory;
    std::function<void()> m_onResolved;
    std::vector<std::int64_t> m_ids;
    QTableWidget* m_list = nullptr;
    QLineEdit* m_resolution = nullptr;
    QPushButton* m_resolve = nullptr;
    QLabel* m_note = nullptr;
};

}  // namespace vornique
