#pragma once

#include <QDialog>

class QLabel;

namespace vornique {

// Help | About: the program's name and version, blue on white.
class CAboutDlg final : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    QString VersionFieldText() const;
    QLabel* VersionField() const { return m_version; }

private:
    QLabel* m_version = nullptr;
};

}  // namespace vornique
