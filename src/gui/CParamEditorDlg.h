#pragma once

#include <QDialog>

#include <map>
#include <string>

class QLineEdit;
class QPushButton;

namespace vornique {

class CMerchantParamSet;
class CQtOperatorUi;

inline constexpr const char* ParamEditorTitle = "Change Merchant Parameters";

// Entry of all eleven merchant parameters, or import of a whole record text.
// OK validates every field and stores the set only when none is refused;
// each refusal names the parameter and the rule it broke.
class CParamEditorDlg final : public QDialog {
    Q_OBJECT
public:
    CParamEditorDlg(CQtOperatorUi& ui, QWidget* parent = nullptr);

    QLineEdit* ValueEdit(int index) const;
    QLineEdit* RecordEdit() const { return m_record; }
    QPushButton* ImportButton() const { return m_import; }
    QPushButton* OkButton() const { return m_ok; }

public slots:
    void accept() override;

private:
    void ShowSet(const CMerchantParamSet& set);
    void OnImport();

    CQtOperatorUi& m_ui;
    std::map<int, QLineEdit*> m_values;
    QLineEdit* m_record = nullptr;
    QPushButton* m_import = nullptr;
    QPushButton* m_ok = nullptr;
};

}  // namespace vornique
