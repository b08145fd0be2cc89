#pragma once

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace vornique {

class CQtOperatorUi;

inline constexpr const char* SetupDialogTitle = "Setup Merchant Parameters";

// Shows the merchant parameters the server runs with, read-only, and leads
// to the lane list and to the editor of the parameters. OK (or a stored
// edit) closes it with Accepted, and the caller restarts the interfaces.
class CSetupDlg final : public QDialog {
    Q_OBJECT
public:
    CSetupDlg(CQtOperatorUi& ui, QWidget* parent = nullptr);

    QLineEdit* BinEdit() const { return m_bin; }
    QLineEdit* TerminalIdEdit() const { return m_terminalId; }
    QCheckBox* UsePasswordCheck() const { return m_usePassword; }
    QLineEdit* PasswordEdit() const { return m_password; }
    QCheckBox* DoNotConnectCheck() const { return m_doNotConnect; }
    QCheckBox* GoToTrayCheck() const { return m_goToTray; }
    QLineEdit* MaxLanesEdit() const { return m_maxLanes; }
    QPushButton* LaneSetupButton() const { return m_laneSetup; }
    QPushButton* ChangeButton() const { return m_change; }
    QPushButton* OkButton() const { return m_ok; }

public slots:
    // The only check of the fields is their length, as the stored set could
    // not break it; a longer value keeps the dialog open.
    void accept() override;

private:
    void ShowValues();
    void OnLaneSetup();
    void OnChange();

    CQtOperatorUi& m_ui;
    QLineEdit* m_bin = nullptr;
    QLineEdit* m_terminalId = nullptr;
    QCheckBox* m_usePassword = nullptr;
    QLineEdit* m_password = nullptr;
    QCheckBox* m_doNotConnect = nullptr;
    QCheckBox* m_goToTray = nullptr;
    QLineEdit* m_maxLanes = nullptr;
    QPushButton* m_laneSetup = nullptr;
    QPushButton* m_change = nullptr;
    QPushButton* m_ok = nullptr;
};

}  // namespace vornique
