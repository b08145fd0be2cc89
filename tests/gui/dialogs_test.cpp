// The setup dialog, the lane dialogs, the parameter editor and the About box.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "GuiTestSupport.h"
#include "config/CLanesFile.h"
#include "gui/CAboutDlg.h"
#include "gui/CLaneDialogs.h"
#include "gui/CParamEditorDlg.h"
#include "gui/CSetupDlg.h"

using namespace vornique;
using namespace vornique::test;

namespace {

using Rows = QList<QStringList>;

// Cells without an item read as empty strings, so rows compare the same whether or not an empty
// cell was ever created.
Rows ListRows(const QTableWidget* list) {
    Rows rows;
    for (int row = 0; row < list->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < list->columnCount(); ++column) {
            const QTableWidgetItem* item = list->item(row, column);
            cells << (item ? item->text() : QString());
        }
        rows << cells;
    }
    return rows;
}

// Parameter 10 (ParamLaneIds) is the '$'-separated list from which the lane dialogs build their
// rows.
CMerchantParamSet WithLanes(const std::string& laneIds) {
    CMerchantParamSet set = ConfiguredSet();
    (void)set.SetValue(ParamLaneIds, laneIds);
    return set;
}

// A missing lanes file and an empty one both give an empty array. The path is relative, so it
// resolves inside the test's temporary directory.
QByteArray ReadLanesFile() {
    QFile file(QString::fromLatin1(LanesFileName));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each line is a lane id, a separator byte, a description and CRLF. A failed QVERIFY here ends
// only this helper, and the calling test carries on.
void WriteLanesFile(const QByteArray& content) {
    QFile file(QString::fromLatin1(LanesFileName));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

}  // namespace

// init and cleanup give every test function a fresh working directory, parameter store, window and
// script.
class DialogsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { UniqueInstanceName(); }
    // The environment comes first, so the window is built after the directory change and the
    // parameter reset. The script needs the window to attach its handlers.
    void init() {
        m_env = std::make_unique<CGuiTestEnv>();
        m_ui = std::make_unique<CQtOperatorUi>();
        m_script = std::make_unique<CUiScript>(*m_ui);
    }
    // Resetting in reverse order detaches the script's handlers while the window still exists, and
    // only then restores the directory.
    void cleanup() {
        m_script.reset();
        m_ui.reset();
        m_env.reset();
    }

    // QtTest pairs each name_data function with the test of the same name and runs that test once
    // per row.
    void setupShowsStoredValues_data();
    void setupShowsStoredValues();
    void setupFieldsAreReadOnlyInTheirFont();
    void setupLeadsToTheLaneList();
    void laneListFollowsParameter10_data();
    void laneListFollowsParameter10();
    void refusedLaneListLeavesTheRows();
    void editWithoutSelectionAsksForOne();
    void laneEditChecks_data();
    void laneEditChecks();
    void savedLaneEditKeepsOtherLanes_data();
    void savedLaneEditKeepsOtherLanes();
    void editorRefusesBadValues_data();
    void editorRefusesBadValues();
    void editorImportsARecordText_data();
    void editorImportsARecordText();
    void aboutShowsTheVersionBlueOnWhite();

private:
    std::unique_ptr<CGuiTestEnv> m_env;
    std::unique_ptr<CQtOperatorUi> m_ui;
    std::unique_ptr<CUiScript> m_script;
};

void DialogsTest::setupShowsStoredValues_data() {
    // An empty list stores nothing, so the defaults left by ResetParams are shown.
    QTest::addColumn<QStringList>("assignments");  // index=value pairs over the defaults
    QTest::addColumn<QString>("bin");
    QTest::addColumn<QString>("terminalId");
    QTest::addColumn<bool>("usePassword");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("doNotConnect");
    QTest::addColumn<bool>("goToTray");
    QTest::addColumn<QString>("lanes");

    // The defaults show BIN 000000, terminal 0 and one lane; the last column is parameter 8.
    QTest::newRow("default set") << QStringList{} << "000000" << "0" << false << "" << false << false << "1";
    // A password stored while parameter 4 is N is neither checked nor shown.
    QTest::newRow("password stored while parameter 4 is N")
        << QStringList{"1=123456", "2=42", "4=N", "5=SECRET12"} << "123456" << "42" << false << "" << false << false
        << "1";
    QTest::newRow("password in use") << QStringList{"1=123456", "2=1234567890123456", "4=Y", "5=SECRET12"}
                                     << "123456" << "1234567890123456" << true << "SECRET12" << false << false << "1";
    QTest::newRow("switches on") << QStringList{"1=999999", "2=7", "6=Y", "7=Y", "8=12"} << "999999" << "7" << false
                                 << "" << true << true << "12";
}

void DialogsTest::setupShowsStoredValues() {
    QFETCH(QStringList, assignments);
    QFETCH(QString, bin);
    QFETCH(QString, terminalId);
    QFETCH(bool, usePassword);
    QFETCH(QString, password);
    QFETCH(bool, doNotConnect);
    QFETCH(bool, goToTray);
    QFETCH(QString, lanes);
    if (!assignments.isEmpty()) {
        // A fresh set, not ConfiguredSet, so every unassigned index keeps its plain default.
        CMerchantParamSet set;
        for (const QString& assignment : assignments) {
            const QStringList parts = assignment.split(QLatin1Char('='));
            // parts[0] is the index and parts[1] the value; SetValue refusing any of them fails
            // the row.
            QVERIFY(set.SetValue(parts[0].toInt(), parts[1].toStdString()));
        }
        QVERIFY(Store(set));
    }

    CSetupDlg dialog(*m_ui);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Setup Merchant Parameters"));
    QCOMPARE(dialog.BinEdit()->text(), bin);
    QCOMPARE(dialog.TerminalIdEdit()->text(), terminalId);
    QCOMPARE(dialog.UsePasswordCheck()->isChecked(), usePassword);
    QCOMPARE(dialog.PasswordEdit()->text(), password);
    QCOMPARE(dialog.DoNotConnectCheck()->isChecked(), doNotConnect);
    QCOMPARE(dialog.GoToTrayCheck()->isChecked(), goToTray);
    QCOMPARE(dialog.MaxLanesEdit()->text(), lanes);
    // The password is shown as it is stored, not masked.
    QCOMPARE(dialog.PasswordEdit()->echoMode(), QLineEdit::Normal);

    // The setup dialog only displays values, so OK accepts at once and shows no message.
    dialog.OkButton()->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(m_script->Messages.empty());
}

void DialogsTest::setupFieldsAreReadOnlyInTheirFont() {
    CSetupDlg dialog(*m_ui);
    for (QLineEdit* edit : {dialog.BinEdit(), dialog.TerminalIdEdit(), dialog.PasswordEdit()}) {
        QVERIFY(!edit->isEnabled());
        QVERIFY(edit->isReadOnly());
        // The family is compared upper-cased, so only the font name matters and not its case.
        QCOMPARE(edit->font().pixelSize(), 26);
        QCOMPARE(edit->font().family().toUpper(), QStringLiteral("COURIER NEW"));
    }
    QVERIFY(!dialog.MaxLanesEdit()->isEnabled());
    // Masking keeps the horizontal flag alone, so any vertical alignment is allowed.
    QCOMPARE(dialog.MaxLanesEdit()->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    for (QCheckBox* check : {dialog.UsePasswordCheck(), dialog.DoNotConnectCheck(), dialog.GoToTrayCheck()}) {
        QVERIFY(!check->isEnabled());
    }
    // Escape closes the dialog as rejected.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

void DialogsTest::setupLeadsToTheLaneList() {
    // Lane 01 has no entry in the file, so its description shows empty, while lane 02 takes
    // "Drive-through" from the file.
    QVERIFY(Store(WithLanes("01$02$")));
    WriteLanesFile("02\x1C" "Drive-through\r\n");
    Rows shown;
    // The lane list opens through the window's dialog runner. The rows are captured while it is
    // shown, because the dialog is gone once the button handler returns.
    m_script->OnDialog = [&](QDialog& dialog) {
        if (auto* lanes = qobject_cast<CLaneSetupDlg*>(&dialog)) shown = ListRows(lanes->List());
        return static_cast<int>(QDialog::Accepted);
    };
    CSetupDlg dialog(*m_ui);
    dialog.LaneSetupButton()->click();
    QCOMPARE(m_script->DialogsRun, 1);
    QCOMPARE(shown, (Rows{{"01", ""}, {"02", "Drive-through"}}));
    // The lane list needs no OK here.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

// The lanes file always describes only lane 02, so "Front" appears only where 02 is a listed
// identifier.
void DialogsTest::laneListFollowsParameter10_data() {
    QTest::addColumn<QString>("laneIds");
    QTest::addColumn<QString>("message");
    QTest::addColumn<Rows>("rows");
    QTest::newRow("default lane 0") << "0" << "" << Rows{{"0", ""}};
    // A trailing '$' adds no empty lane.
    QTest::newRow("trailing $") << "01$02$" << "" << Rows{{"01", ""}, {"02", "Front"}};
    QTest::newRow("letters allowed") << "A1$B2" << "" << Rows{{"A1", ""}, {"B2", ""}};
    // An empty field or an identifier longer than 8 characters rejects the whole list. The refusal
    // message is shown and no rows are filled.
    QTest::newRow("empty middle field") << "01$$02" << QString::fromLatin1(LaneMsgBadLaneIds) << Rows{};
    QTest::newRow("nine characters") << "01$123456789" << QString::fromLatin1(LaneMsgBadLaneIds) << Rows{};
}

void DialogsTest::laneListFollowsParameter10() {
    QFETCH(QString, laneIds);
    QFETCH(QString, message);
    QFETCH(Rows, rows);
    QVERIFY(Store(WithLanes(laneIds.toStdString())));
    WriteLanesFile("02\x1C" "Front\r\n");

    CLaneSetupDlg dialog(*m_ui);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Lane Setup"));
    QCOMPARE(dialog.List()->horizontalHeaderItem(0)->text(), QStringLiteral("Lane ID"));
    QCOMPARE(dialog.List()->horizontalHeaderItem(1)->text(), QStringLiteral("Description"));
    QCOMPARE(dialog.List()->columnWidth(0), 150);
    QCOMPARE(ListRows(dialog.List()), rows);
    // An empty message column means the list must load without any message.
    if (message.isEmpty()) {
        QVERIFY(m_script->Messages.empty());
    } else {
        QCOMPARE(m_script->Messages, std::vector<std::string>{message.toStdString()});
    }
}

// The dialog first loads the good two-lane list. The parameter is then made invalid and the list
// refilled by hand.
void DialogsTest::refusedLaneListLeavesTheRows() {
    QVERIFY(Store(WithLanes("01$02")));
    CLaneSetupDlg dialog(*m_ui);
    QCOMPARE(dialog.List()->rowCount(), 2);
    QVERIFY(Store(WithLanes("01$$02")));
    dialog.FillLaneList();
    QCOMPARE(m_script->Messages, std::vector<std::string>{LaneMsgBadLaneIds});
    // After the refusal the earlier rows stay in place rather than being cleared.
    QCOMPARE(ListRows(dialog.List()), (Rows{{"01", ""}, {"02", ""}}));
}

void DialogsTest::editWithoutSelectionAsksForOne() {
    QVERIFY(Store(WithLanes("01$02")));
    CLaneSetupDlg dialog(*m_ui);
    // Clearing the selection makes Edit refuse with a message and open no editor dialog.
    dialog.List()->clearSelection();
    dialog.EditButton()->click();
    QCOMPARE(m_script->Messages, std::vector<std::string>{"Select the item you wish to Edit."});
    QCOMPARE(m_script->DialogsRun, 0);
}

void DialogsTest::laneEditChecks_data() {
    QTest::addColumn<QString>("laneId");
    QTest::addColumn<QString>("description");
    // Description length limit is 50: 50 characters pass and 51 are refused.
    QTest::addColumn<QString>("message");  // empty: accepted
    const QString fifty(50, QLatin1Char('d'));
    QTest::newRow("50 characters") << "02" << fifty << "";
    QTest::newRow("51 characters") << "02" << fifty + "d" << "Description is too long (50 chars max).";
    QTest::newRow("empty description") << "02" << "" << "";
    QTest::newRow("empty identifier") << "" << "Front" << "Lane IDs must be 1-8 digits.";
    QTest::newRow("nine-character identifier") << "123456789" << "Front" << "Lane IDs must be 1-8 digits.";
    // With both values bad, only the description message appears, so the length check runs before
    // the identifier check.
    QTest::newRow("length is checked first") << "" << fifty + "d" << "Description is too long (50 chars max).";
}

void DialogsTest::laneEditChecks() {
    QFETCH(QString, laneId);
    QFETCH(QString, description);
    QFETCH(QString, message);
    // The identifier comes from the constructor; its field is disabled and read-only, so only the
    // description can be typed.
    CLaneEditDlg dialog(*m_ui, laneId, QString());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Lane Edit Dialog"));
    QVERIFY(!dialog.LaneIdEdit()->isEnabled());
    QVERIFY(dialog.LaneIdEdit()->isReadOnly());
    dialog.DescriptionEdit()->setText(description);
    dialog.OkButton()->click();
    if (message.isEmpty()) {
        QVERIFY(m_script->Messages.empty());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    } else {
        QCOMPARE(m_script->Messages, std::vector<std::string>{message.toStdString()});
        // A refused OK does not close the dialog, so result() keeps QDialog's initial value,
        // Rejected.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));  // still open
    }
}

void DialogsTest::savedLaneEditKeepsOtherLanes_data() {
    QTest::addColumn<bool>("ok");
    QTest::newRow("OK saves") << true;
    QTest::newRow("Cancel changes nothing") << false;
}

void DialogsTest::savedLaneEditKeepsOtherLanes() {
    QFETCH(bool, ok);
    QVERIFY(Store(WithLanes("01$02$")));
    // Lane 09 is not in parameter 10, and 01 comes after it in the file; the test checks that
    // saving keeps such entries.
    const QByteArray before = "09\x1C" "Old lane\r\n01\x1C" "Front\r\n";
    WriteLanesFile(before);
    QString offered;
    // The editor runs through the script: it records the offered id and description, types a new
    // description, then presses OK or rejects. Returning result() hands the runner the editor's
    // own outcome.
    m_script->OnDialog = [&](QDialog& dialog) {
        auto* editor = qobject_cast<CLaneEditDlg*>(&dialog);
        if (editor == nullptr) return static_cast<int>(QDialog::Rejected);
        offered = editor->LaneId() + "|" + editor->Description();
        editor->DescriptionEdit()->setText(QStringLiteral("Back counter"));
        if (ok) {
            editor->OkButton()->click();
        } else {
            editor->reject();
        }
        return editor->result();
    };

    CLaneSetupDlg dialog(*m_ui);
    // Row 1 is the second row, lane 02, which has no description yet.
    dialog.List()->selectRow(1);
    dialog.EditButton()->click();

    QCOMPARE(offered, QStringLiteral("02|"));
    QVERIFY(m_script->Messages.empty());
    if (!ok) {
        // Cancel leaves the file byte-for-byte as written and the rows unchanged.
        QCOMPARE(ReadLanesFile(), before);
        QCOMPARE(ListRows(dialog.List()), (Rows{{"01", "Front"}, {"02", ""}}));
        return;
    }
    QCOMPARE(ListRows(dialog.List()), (Rows{{"01", "Front"}, {"02", "Back counter"}}));
    CLaneDescriptions saved;
    QVERIFY(CLanesFile().Load(saved));
    // The saved descriptions still hold 09 even though the lane list never showed it.
    QCOMPARE(saved, (CLaneDescriptions{{"01", "Front"}, {"02", "Back counter"}, {"09", "Old lane"}}));
    QVERIFY(ReadLanesFile().contains("02\x1C" "Back counter\r\n"));
}

void DialogsTest::editorRefusesBadValues_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("refusal");
    // Each refusal names the parameter and its index, then the rule, and the test looks for that
    // text inside the message.
    QTest::newRow("BIN too short") << 1 << "12345" << "ASSIGNED BIN (1): must be exactly 6 digits";
    QTest::newRow("BIN with a letter") << 1 << "12A456" << "ASSIGNED BIN (1): must be exactly 6 digits";
    QTest::newRow("terminal id too long")
        << 2 << "12345678901234567" << "MERCHANT/TERMINAL ID (2): must be 1-16 digits";
    // Lower-case y is refused; switches take only upper-case Y or N.
    QTest::newRow("switch neither Y nor N") << 7 << "y" << "GO TO SYSTEM TRAY WHEN MINIMIZED (7): must be Y or N";
    QTest::newRow("password with the record delimiter")
        << 5 << "ab;cd" << "ZELT CLIENT/SERVER PASSWORD (5): must not contain ';'";
    QTest::newRow("empty lane list") << 10 << "" << "LANE IDS (10): must be 1-300 printable ASCII characters";
}

void DialogsTest::editorRefusesBadValues() {
    QFETCH(int, index);
    QFETCH(QString, value);
    QFETCH(QString, refusal);
    QVERIFY(Store(ConfiguredSet()));
    // The stored set as record text, so any change the refused OK might make to the store is
    // caught.
    const std::string storedBefore = CMerchantParamStore::Instance().GetParams().ToText();

    CParamEditorDlg editor(*m_ui);
    QCOMPARE(editor.ValueEdit(ParamAssignedBin)->text(), QStringLiteral("123456"));
    // Both ends of the index range must have an edit field.
    QVERIFY(editor.ValueEdit(ParamFirstIndex) && editor.ValueEdit(ParamLastIndex));
    editor.ValueEdit(index)->setText(value);
    editor.OkButton()->click();

    // A refused OK leaves the dialog open and shows exactly one message.
    QCOMPARE(editor.result(), int(QDialog::Rejected));
    QCOMPARE(m_script->Messages.size(), std::size_t{1});
    QVERIFY2(QString::fromStdString(m_script->Messages[0]).contains(refusal), m_script->Messages[0].c_str());
    QCOMPARE(CMerchantParamStore::Instance().GetParams().ToText(), storedBefore);

    // Put right, the same dialog stores the set.
    CMerchantParamSet good = ConfiguredSet();
    // The bad field gets back its value from a valid configured set. A changed terminal id then
    // proves that the second OK really stores the set.
    editor.ValueEdit(index)->setText(QString::fromStdString(good.GetValue(index)));
    editor.ValueEdit(ParamMerchantTerminalId)->setText(QStringLiteral("9876"));
    editor.OkButton()->click();
    QCOMPARE(editor.result(), int(QDialog::Accepted));
    QCOMPARE(CMerchantParamStore::Instance().GetParams().GetValue(ParamMerchantTerminalId), std::string("9876"));
}

void DialogsTest::editorImportsARecordText_data() {
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("refusal");  // empty: imported
    CMerchantParamSet set = ConfiguredSet();
    (void)set.SetValue(ParamLaneIds, "01$02$");
    // A record exported by ToText must import unchanged, with or without a trailing CRLF.
    QTest::newRow("a whole record") << QString::fromStdString(set.ToText()) << "";
    QTest::newRow("with a line end") << QString::fromStdString(set.ToText()) + "\r\n" << "";
    // The fields are ';'-separated. A wrong leading version, a missing trailing value and an
    // invalid BIN are each refused with a message naming the problem.
    QTest::newRow("wrong version") << "2;10;123456;42;0;N;;Y;N;1;;0;" << "version";
    QTest::newRow("a value missing") << "1;10;123456;42;0;N;;Y;N;1;;" << "values";
    QTest::newRow("a bad value") << "1;10;12345;42;0;N;;Y;N;1;;0;" << "ASSIGNED BIN (1)";
}

void DialogsTest::editorImportsARecordText() {
    QFETCH(QString, record);
    QFETCH(QString, refusal);
    CParamEditorDlg editor(*m_ui);
    editor.RecordEdit()->setText(record);
    editor.ImportButton()->click();

    // Import only fills the fields; OK stores them.
    QCOMPARE(CMerchantParamStore::Instance().GetParams().GetValue(ParamAssignedBin), std::string("000000"));
    // On refusal no field is filled; the BIN field keeps the stored default.
    if (!refusal.isEmpty()) {
        QCOMPARE(m_script->Messages.size(), std::size_t{1});
        QVERIFY2(QString::fromStdString(m_script->Messages[0]).contains(refusal), m_script->Messages[0].c_str());
        QCOMPARE(editor.ValueEdit(ParamAssignedBin)->text(), QStringLiteral("000000"));
        return;
    }
    QVERIFY(m_script->Messages.empty());
    QCOMPARE(editor.ValueEdit(ParamAssignedBin)->text(), QStringLiteral("123456"));
    QCOMPARE(editor.ValueEdit(ParamLaneIds)->text(), QStringLiteral("01$02$"));
    // Only OK writes the imported values to the store.
    editor.OkButton()->click();
    QCOMPARE(editor.result(), int(QDialog::Accepted));
    QCOMPARE(CMerchantParamStore::Instance().GetParams().GetValue(ParamLaneIds), std::string("01$02$"));
}

void DialogsTest::aboutShowsTheVersionBlueOnWhite() {
    CAboutDlg about;
    QCOMPARE(about.VersionFieldText(), QStringLiteral("RU 5.02"));
    // Version text in pure blue.
    QCOMPARE(about.VersionField()->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    QCOMPARE(about.palette().color(QPalette::Window), QColor(Qt::white));
    // Without autoFillBackground the white Window colour of the palette would not be painted.
    QVERIFY(about.autoFillBackground());
}

// QTEST_MAIN creates the application object that the widgets need and runs every private slot in
// order.
QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
