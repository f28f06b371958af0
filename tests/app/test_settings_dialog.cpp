// The settings dialog against a settings file in a temporary folder: what opening it shows,
// what "Guardar" writes, what cancelling leaves, and where a failed write goes.
#include "widgets/ErrorBox.h"
#include "widgets/NumericEdit.h"
#include "app/Settings.h"
#include "app/SettingsDialog.h"
#include "tests/support/WidgetTestApp.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const QLocale kComma(QLocale::Spanish, QLocale::Spain);
const QLocale kPoint(QLocale::English, QLocale::UnitedStates);

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string Ini(const std::string& host, const std::string& port, const std::string& node) {
    return "[horos]\r\nhost=" + host + "\r\nport=" + port + "\r\nnode=" + node + "\r\n";
}

class SettingsDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vestrak-dialog-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        ini = folder / "Vestrak.ini";
        SetErrorBoxHook([this](const std::string& text) { errors.push_back(text); });
        dialog.setSettingsPath(ini.string());
    }
    void TearDown() override {
        SetErrorBoxHook({});
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // Opens the dialog as the tray menu does and waits until it has the keyboard.
    void Open() {
        dialog.show();
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    }
    void TypeInto(QLineEdit* field, const QString& text) {
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, text);
    }

    fs::path folder;
    fs::path ini;
    std::vector<std::string> errors;
    SettingsDialog dialog;
    // The dialog's widgets, found by their role.
    QLineEdit* hostEdit = dialog.findChild<QLineEdit*>(QStringLiteral("hostEdit"));
    NumericEdit* portEdit = dialog.findChild<NumericEdit*>(QStringLiteral("portEdit"));
    QLineEdit* nodeEdit = dialog.findChild<QLineEdit*>(QStringLiteral("nodeEdit"));
    QPushButton* saveButton = dialog.findChild<QPushButton*>(QStringLiteral("saveButton"));
    QPushButton* cancelButton = dialog.findChild<QPushButton*>(QStringLiteral("cancelButton"));
};

TEST_F(SettingsDialogTest, OpeningReloadsTheFileEveryTime) {
    WriteFile(ini, "[HOROS]\r\nHost = \"pacs.example\" \r\nport=0x1F90\r\n");
    Open();
    EXPECT_EQ(hostEdit->text(), QStringLiteral("pacs.example"));
    EXPECT_EQ(portEdit->text(), QStringLiteral("8080"));
    EXPECT_EQ(nodeEdit->text(), QString());
    EXPECT_EQ(hostEdit->hasFocus(), true);
    dialog.reject();

    // Edited by hand while the dialog was closed: the next opening shows the new values.
    WriteFile(ini, Ini("10.0.0.7", "80", "NODO"));
    Open();
    EXPECT_EQ(hostEdit->text(), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(portEdit->text(), QStringLiteral("1000"));
    EXPECT_EQ(nodeEdit->text(), QStringLiteral("NODO"));
    EXPECT_TRUE(errors.empty());
}

struct SaveCase {
    const char* Name;
    const QLocale* Locale;
    std::string FilePort;  // the port key before opening
    const char* TypedPort; // nullptr: the port field is left alone
    std::string TypedHost; // empty: the host field is left alone
    const char* ShownPort; // in the field right after opening
    std::string SavedPort; // what "Guardar" writes
};

void PrintTo(const SaveCase& c, std::ostream* os) {
    *os << c.Name;
}

class SettingsDialogSave : public SettingsDialogTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SettingsDialogSave, GuardarWritesHostPortAndNode) {
    const SaveCase& c = GetParam();
    ScopedLocale locale(*c.Locale);
    WriteFile(ini, Ini("viewer", c.FilePort, "ARCHIVO"));
    Open();
    EXPECT_EQ(portEdit->text(), QString::fromUtf8(c.ShownPort));
    const HorosSettings loaded = CurrentSettings();

    if (!c.TypedHost.empty())
        TypeInto(hostEdit, QString::fromStdString(c.TypedHost));
    if (c.TypedPort)
        TypeInto(portEdit, QString::fromUtf8(c.TypedPort));
    QTest::mouseClick(saveButton, Qt::LeftButton);

    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const std::string host = c.TypedHost.empty() ? "viewer" : c.TypedHost;
    EXPECT_EQ(ReadFile(ini), Ini(host, c.SavedPort, "ARCHIVO"));
    // The settings in memory wait for the next reload.
    EXPECT_EQ(CurrentSettings().HorosHost, loaded.HorosHost);
    EXPECT_EQ(CurrentSettings().HorosPort, loaded.HorosPort);
    EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsDialogSave,
    ::testing::Values(SaveCase{"Unchanged8080", &kComma, "8080", nullptr, "", "8080", "8080"},
                      SaveCase{"Port80ShownAndSavedAs1000", &kComma, "80", nullptr, "", "1000", "1000"},
                      SaveCase{"Typed70000Clamped", &kComma, "8080", "70000", "", "8080", "65535"},
                      SaveCase{"RoundNumberStaysDigits", &kComma, "8080", "20000", "", "8080", "20000"},
                      SaveCase{"DecimalsUnderComma", &kComma, "8080", "8080,5", "", "8080", "8080,5"},
                      SaveCase{"DecimalsUnderPoint", &kPoint, "8080", "8080.25", "", "8080", "8080.25"},
                      SaveCase{"LongHostWrittenWhole", &kComma, "8080", nullptr, std::string(150, 'h'),
                               "8080", "8080"}),
    [](const ::testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.Name); });

TEST_F(SettingsDialogTest, LongHostIsCutAtTheNextOpening) {
    WriteFile(ini, Ini("viewer", "8080", ""));
    Open();
    TypeInto(hostEdit, QString(150, QLatin1Char('h')));
    QTest::mouseClick(saveButton, Qt::LeftButton);
    ASSERT_EQ(ReadFile(ini), Ini(std::string(150, 'h'), "8080", ""));
    Open();
    EXPECT_EQ(hostEdit->text(), QString(100, QLatin1Char('h')));
    EXPECT_EQ(ReadFile(ini), Ini(std::string(100, 'h'), "8080", ""));
}

// The node goes to Horos as the file holds it, and Horos reads only UTF-8: the dialog writes
// UTF-8 whatever the locale (this test runs in the C locale), and a node an older copy wrote in
// Windows-1252 opens as the same characters and is saved back as UTF-8.
TEST_F(SettingsDialogTest, NodeIsUtf8InAnyLocale) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    WriteFile(ini, Ini("viewer", "8080", "RADIOLOG\xcd" "A \x80"));
    Open();
    EXPECT_EQ(nodeEdit->text(), QStringLiteral("RADIOLOGÍA €"));
    hostEdit->setText(QStringLiteral("visor-ñ")); // the test's keyboard has ASCII keys only
    QTest::mouseClick(saveButton, Qt::LeftButton);
    EXPECT_EQ(ReadFile(ini), Ini("visor-\xc3\xb1", "8080", "RADIOLOG\xc3\x8d" "A \xe2\x82\xac"));
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_TRUE(errors.empty());
}

TEST_F(SettingsDialogTest, EnterInAFieldSavesWhatIsTyped) {
    WriteFile(ini, Ini("viewer", "8080", ""));
    Open();
    TypeInto(portEdit, QStringLiteral("4242"));
    QTest::keyClick(portEdit, Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(ReadFile(ini), Ini("viewer", "4242", ""));
}

enum class CloseBy { CancelButton, EscapeKey, CloseBox };

void PrintTo(CloseBy by, std::ostream* os) {
    *os << (by == CloseBy::CancelButton ? "CancelButton"
            : by == CloseBy::EscapeKey  ? "EscapeKey"
                                        : "CloseBox");
}

class SettingsDialogCancel : public SettingsDialogTest, public ::testing::WithParamInterface<CloseBy> {};

TEST_P(SettingsDialogCancel, WritesNothing) {
    // Opening normalises the file; closing without "Guardar" leaves it as opening wrote it.
    WriteFile(ini, "[horos]\r\nhost= viewer \r\nport=9090\r\nnode=\"NODO\"\r\n");
    Open();
    const std::string opened = ReadFile(ini);
    ASSERT_EQ(opened, Ini("viewer", "9090", "NODO"));
    TypeInto(hostEdit, QStringLiteral("otro"));
    TypeInto(portEdit, QStringLiteral("1234"));
    TypeInto(nodeEdit, QStringLiteral("OTRO"));
    switch (GetParam()) {
    case CloseBy::CancelButton:
        QTest::mouseClick(cancelButton, Qt::LeftButton);
        break;
    case CloseBy::EscapeKey:
        QTest::keyClick(nodeEdit, Qt::Key_Escape);
        break;
    case CloseBy::CloseBox:
        dialog.close();
        break;
    }
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(ReadFile(ini), opened);
}

INSTANTIATE_TEST_SUITE_P(Ways, SettingsDialogCancel,
                         ::testing::Values(CloseBy::CancelButton, CloseBy::EscapeKey, CloseBy::CloseBox));

TEST_F(SettingsDialogTest, WriteFailureGoesToTheErrorBoxAndTheDialogStillCloses) {
    // A folder that does not exist cannot take the file, not even for root.
    const fs::path missing = folder / "missing" / "Vestrak.ini";
    dialog.setSettingsPath(missing.string());
    Open();
    // Opening failed to write the normalised file back; the defaults read are shown.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Unable to write to " + missing.string() + ".");
    EXPECT_EQ(portEdit->text(), QStringLiteral("8080"));

    TypeInto(hostEdit, QStringLiteral("viewer"));
    QTest::mouseClick(saveButton, Qt::LeftButton);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1], "Unable to write to " + missing.string() + ".");
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SettingsDialogTest, TabGoesThroughHostPortButtonsThenNode) {
    WriteFile(ini, Ini("viewer", "8080", ""));
    Open();
    const std::vector<QWidget*> order = {hostEdit, portEdit, saveButton, cancelButton, nodeEdit, hostEdit};
    ASSERT_EQ(QApplication::focusWidget(), order[0]);
    for (std::size_t i = 1; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), order[i]) << "after " << i << " tabs";
    }
}

} // namespace
