// The settings dialog against a settings file in a temporary folder: what opening it shows,
// what "Guardar" writes, what cancelling leaves, and where a failed write goes.
#include "widgets/ErrorBox.h"
#include "widgets/NumericEdit.h"
#include "app/Settings.h"
#include "app/SettingsDialog.h"
#include "tests/support/WidgetTestApp.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestFiles.h"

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

std::string ini(const std::string& host, const std::string& port, const std::string& node) {
    return "[horos]\r\nhost=" + host + "\r\nport=" + port + "\r\nnode=" + node + "\r\n";
}

class SettingsDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        Widgets::setErrorBoxHook([this](const std::string& text) { errors_.push_back(text); });
        dialog_.setSettingsPath(ini_.string());
    }
    void TearDown() override {
        Widgets::setErrorBoxHook({});
    }

    // Opens the dialog as the tray menu does and waits until it has the keyboard.
    void open() {
        dialog_.show();
        dialog_.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog_));
    }
    void typeInto(QLineEdit* field, const QString& text) {
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, text);
    }

    TempFolder tmp_;
    fs::path ini_ = tmp_.ini();
    std::vector<std::string> errors_;
    App::SettingsDialog dialog_;
    // The dialog's widgets, found by their role.
    QLineEdit* hostEdit_ = dialog_.findChild<QLineEdit*>(QStringLiteral("hostEdit"));
    Widgets::NumericEdit* portEdit_ = dialog_.findChild<Widgets::NumericEdit*>(QStringLiteral("portEdit"));
    QLineEdit* nodeEdit_ = dialog_.findChild<QLineEdit*>(QStringLiteral("nodeEdit"));
    QPushButton* saveButton_ = dialog_.findChild<QPushButton*>(QStringLiteral("saveButton"));
    QPushButton* cancelButton_ = dialog_.findChild<QPushButton*>(QStringLiteral("cancelButton"));
};

TEST_F(SettingsDialogTest, OpeningReloadsTheFileEveryTime) {
    writeFile(ini_, "[HOROS]\r\nHost = \"pacs.example\" \r\nport=0x1F90\r\n");
    open();
    EXPECT_EQ(hostEdit_->text(), QStringLiteral("pacs.example"));
    EXPECT_EQ(portEdit_->text(), QStringLiteral("8080"));
    EXPECT_EQ(nodeEdit_->text(), QString());
    EXPECT_EQ(hostEdit_->hasFocus(), true);
    dialog_.reject();

    // Edited by hand while the dialog was closed: the next opening shows the new values.
    writeFile(ini_, ini("10.0.0.7", "80", "NODO"));
    open();
    EXPECT_EQ(hostEdit_->text(), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(portEdit_->text(), QStringLiteral("1000"));
    EXPECT_EQ(nodeEdit_->text(), QStringLiteral("NODO"));
    EXPECT_TRUE(errors_.empty());
}

struct SaveCase {
    const char* name;
    const QLocale* locale;
    std::string filePort;  // the port key before opening
    const char* typedPort; // nullptr: the port field is left alone
    std::string typedHost; // empty: the host field is left alone
    const char* shownPort; // in the field right after opening
    std::string savedPort; // what "Guardar" writes
};

void PrintTo(const SaveCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsDialogSave : public SettingsDialogTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SettingsDialogSave, GuardarWritesHostPortAndNode) {
    const SaveCase& c = GetParam();
    ScopedLocale locale(*c.locale);
    writeFile(ini_, ini("viewer", c.filePort, "ARCHIVO"));
    open();
    EXPECT_EQ(portEdit_->text(), QString::fromUtf8(c.shownPort));
    const Rules::HorosSettings loaded = dialog_.settingsInEffect().values();

    if (!c.typedHost.empty())
        typeInto(hostEdit_, QString::fromStdString(c.typedHost));
    if (c.typedPort)
        typeInto(portEdit_, QString::fromUtf8(c.typedPort));
    QTest::mouseClick(saveButton_, Qt::LeftButton);

    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_EQ(dialog_.result(), QDialog::Accepted);
    const std::string host = c.typedHost.empty() ? "viewer" : c.typedHost;
    EXPECT_EQ(readFile(ini_), ini(host, c.savedPort, "ARCHIVO"));
    // The settings in memory wait for the next reload.
    EXPECT_EQ(dialog_.settingsInEffect().values().horosHost, loaded.horosHost);
    EXPECT_EQ(dialog_.settingsInEffect().values().horosPort, loaded.horosPort);
    EXPECT_TRUE(errors_.empty());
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
    [](const ::testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsDialogTest, LongHostIsCutAtTheNextOpening) {
    writeFile(ini_, ini("viewer", "8080", ""));
    open();
    typeInto(hostEdit_, QString(150, QLatin1Char('h')));
    QTest::mouseClick(saveButton_, Qt::LeftButton);
    ASSERT_EQ(readFile(ini_), ini(std::string(150, 'h'), "8080", ""));
    open();
    EXPECT_EQ(hostEdit_->text(), QString(100, QLatin1Char('h')));
    EXPECT_EQ(readFile(ini_), ini(std::string(100, 'h'), "8080", ""));
}

// The node goes to Horos as the file holds it, and Horos reads only UTF-8: the dialog writes
// UTF-8 whatever the locale (this test runs in the C locale), and a node an older copy wrote in
// Windows-1252 opens as the same characters and is saved back as UTF-8.
TEST_F(SettingsDialogTest, NodeIsUtf8InAnyLocale) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    writeFile(ini_, ini("viewer", "8080", "RADIOLOG\xcd" "A \x80"));
    open();
    EXPECT_EQ(nodeEdit_->text(), QStringLiteral("RADIOLOGÍA €"));
    hostEdit_->setText(QStringLiteral("visor-ñ")); // the test's keyboard has ASCII keys only
    QTest::mouseClick(saveButton_, Qt::LeftButton);
    EXPECT_EQ(readFile(ini_), ini("visor-\xc3\xb1", "8080", "RADIOLOG\xc3\x8d" "A \xe2\x82\xac"));
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_TRUE(errors_.empty());
}

TEST_F(SettingsDialogTest, EnterInAFieldSavesWhatIsTyped) {
    writeFile(ini_, ini("viewer", "8080", ""));
    open();
    typeInto(portEdit_, QStringLiteral("4242"));
    QTest::keyClick(portEdit_, Qt::Key_Return);
    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_EQ(readFile(ini_), ini("viewer", "4242", ""));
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
    writeFile(ini_, "[horos]\r\nhost= viewer \r\nport=9090\r\nnode=\"NODO\"\r\n");
    open();
    const std::string opened = readFile(ini_);
    ASSERT_EQ(opened, ini("viewer", "9090", "NODO"));
    typeInto(hostEdit_, QStringLiteral("otro"));
    typeInto(portEdit_, QStringLiteral("1234"));
    typeInto(nodeEdit_, QStringLiteral("OTRO"));
    switch (GetParam()) {
    case CloseBy::CancelButton:
        QTest::mouseClick(cancelButton_, Qt::LeftButton);
        break;
    case CloseBy::EscapeKey:
        QTest::keyClick(nodeEdit_, Qt::Key_Escape);
        break;
    case CloseBy::CloseBox:
        dialog_.close();
        break;
    }
    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_EQ(dialog_.result(), QDialog::Rejected);
    EXPECT_EQ(readFile(ini_), opened);
}

INSTANTIATE_TEST_SUITE_P(Ways, SettingsDialogCancel,
                         ::testing::Values(CloseBy::CancelButton, CloseBy::EscapeKey, CloseBy::CloseBox));

TEST_F(SettingsDialogTest, WriteFailureGoesToTheErrorBoxAndTheDialogStillCloses) {
    // A folder that does not exist cannot take the file, not even for root.
    const fs::path missing = tmp_.path / "missing" / "Vestrak.ini";
    dialog_.setSettingsPath(missing.string());
    open();
    // Opening failed to write the normalised file back; the defaults read are shown.
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], "Unable to write to " + missing.string() + ".");
    EXPECT_EQ(portEdit_->text(), QStringLiteral("8080"));

    typeInto(hostEdit_, QStringLiteral("viewer"));
    QTest::mouseClick(saveButton_, Qt::LeftButton);
    ASSERT_EQ(errors_.size(), 2u);
    EXPECT_EQ(errors_[1], "Unable to write to " + missing.string() + ".");
    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_EQ(dialog_.result(), QDialog::Accepted);
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SettingsDialogTest, TabGoesThroughHostPortButtonsThenNode) {
    writeFile(ini_, ini("viewer", "8080", ""));
    open();
    const std::vector<QWidget*> order = {hostEdit_,     portEdit_, saveButton_,
                                         cancelButton_, nodeEdit_, hostEdit_};
    ASSERT_EQ(QApplication::focusWidget(), order[0]);
    for (std::size_t i = 1; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), order[i]) << "after " << i << " tabs";
    }
}

} // namespace
