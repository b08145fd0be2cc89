#pragma once

#include <QDialog>
#include <QPointer>

class QLabel;

namespace vornique {

inline constexpr const char* PleaseWaitTitle = "Please Wait . . .";

// The modeless progress window shown while the interfaces start or stop.
// Its owner is disabled for as long as it exists; destroying it re-enables
// the owner if the owner was enabled before.
class CPleaseWaitDlg final : public QDialog {
    Q_OBJECT
public:
    // A window of its own, kept above the owner but not its child, so that
    // disabling the owner leaves it (and message boxes over it) usable.
    explicit CPleaseWaitDlg(QWidget* owner);
    ~CPleaseWaitDlg() override;
    CPleaseWaitDlg(const CPleaseWaitDlg&) = delete;
    CPleaseWaitDlg& operator=(const CPleaseWaitDlg&) = delete;

    void SetStep(const QString& text);
    QString StepText() const;
    QWidget* Owner() const { return m_owner; }

public slots:
    // The operator cannot dismiss it; it ends with the work it reports.
    void reject() override {}

private:
    QPointer<QWidget> m_owner;
    bool m_ownerWasEnabled = false;
    QLabel* m_step = nullptr;
};

}  // namespace vornique
