#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;
class QTableWidget;

namespace vornique {

class CQtOperatorUi;

inline constexpr const char* LaneSetupTitle = "Lane Setup";
inline constexpr const char* LaneEditTitle = "Lane Edit Dialog";

// The lanes of parameter 10 with their descriptions from the lanes file.
// Every edit is saved at once; OK and Cancel only close the dialog.
class CLaneSetupDlg final : public QDialog {
    Q_OBJECT
public:
    CLaneSetupDlg(CQtOperatorUi& ui, QWidget* parent = nullptr);

    // Rebuilds the list; a refused lane list leaves it as it was.
    void FillLaneList();
    void OnEdit();

    QTableWidget* List() const { return m_list; }
    QPushButton* EditButton() const { return m_edit; }

private:
    CQtOperatorUi& m_ui;
    QTableWidget* m_list = nullptr;
    QPushButton* m_edit = nullptr;
};

// One lane's description. OK is refused, with a message, for a description
// or identifier the lanes file cannot take.
class CLaneEditDlg final : public QDialog {
    Q_OBJECT
public:
    CLaneEditDlg(CQtOperatorUi& ui, const QString& laneId, const QString& description, QWidget* parent = nullptr);

    QString LaneId() const;
    QString Description() const;
    QLineEdit* LaneIdEdit() const { return m_laneId; }
    QLineEdit* DescriptionEdit() const { return m_description; }
    QPushButton* OkButton() const { return m_ok; }

public slots:
    void accept() override;

private:
    CQtOperatorUi& m_ui;
    QLineEdit* m_laneId = nullptr;
    QLineEdit* m_description = nullptr;
    QPushButton* m_ok = nullptr;
};

}  // namespace vornique
