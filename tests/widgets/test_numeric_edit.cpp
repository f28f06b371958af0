// The numeric edit: what typing, pasting and leaving the field do to its text and value.
#include "widgets/NumericEdit.h"
#include "tests/support/WidgetTestApp.h"

#include <QClipboard>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

namespace {

const QLocale kComma(QLocale::Spanish, QLocale::Spain);
const QLocale kPoint(QLocale::English, QLocale::UnitedStates);

// A port field as the settings dialog has it, with a second field to move the focus to.
class NumericEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        NumericEdit::SetBeepHook([this] { ++beeps; });
        auto* layout = new QVBoxLayout(&window);
        edit = new NumericEdit(&window);
        edit->SetDisplayFormat(QStringLiteral("0"));
        edit->SetMaxValue(65535);
        edit->SetMinValue(1000);
        other = new QLineEdit(&window);
        layout->addWidget(edit);
        layout->addWidget(other);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        edit->setFocus();
        ASSERT_TRUE(edit->hasFocus());
    }
    void TearDown() override { NumericEdit::SetBeepHook({}); }

    // Replaces the field's text as a user would (select all, type), without beeps.
    void Type(const QString& text) {
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }
    void Leave() {
        other->setFocus();
        ASSERT_FALSE(edit->hasFocus());
    }

    QWidget window;
    NumericEdit* edit = nullptr;
    QLineEdit* other = nullptr;
    int beeps = 0;
};

struct KeyCase {
    const char* Name;
    const QLocale* Locale;
    const char* Start; // the field's text, cursor at its end
    const char* Keys;  // typed one by one
    const char* Text;  // the text afterwards
    int Beeps;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.Name;
}

class NumericEditKeys : public NumericEditTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(NumericEditKeys, TypingLeavesANumberOrBeeps) {
    const KeyCase& c = GetParam();
    ScopedLocale locale(*c.Locale);
    Type(QString::fromUtf8(c.Start));
    ASSERT_EQ(edit->text(), QString::fromUtf8(c.Start));
    ASSERT_EQ(beeps, 0);
    QTest::keyClicks(edit, QString::fromUtf8(c.Keys));
    EXPECT_EQ(edit->text(), QString::fromUtf8(c.Text));
    EXPECT_EQ(beeps, c.Beeps);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NumericEditKeys,
    ::testing::Values(KeyCase{"Digits", &kComma, "", "8080", "8080", 0},
                      KeyCase{"LetterAfterDigits", &kComma, "8080", "a", "8080", 1},
                      KeyCase{"Minus", &kComma, "8080", "-", "8080", 1},
                      KeyCase{"PlusAndBlank", &kComma, "8080", "+ ", "8080", 2},
                      KeyCase{"CommaDecimalsUnderComma", &kComma, "8080", ",5", "8080,5", 0},
                      KeyCase{"PointUnderComma", &kComma, "8080", ".5", "80805", 1},
                      KeyCase{"PointDecimalsUnderPoint", &kPoint, "8080", ".25", "8080.25", 0},
                      KeyCase{"CommaUnderPoint", &kPoint, "8080", ",", "8080", 1},
                      KeyCase{"ThirdDecimal", &kComma, "8080,25", "7", "8080,25", 1},
                      KeyCase{"SecondSeparator", &kComma, "8080,2", ",", "8080,2", 1},
                      KeyCase{"LeadingSeparator", &kComma, "", ",5", ",5", 0},
                      KeyCase{"OutOfRangeWhileTyping", &kComma, "", "99999", "99999", 0}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.Name); });

TEST_F(NumericEditTest, TypingReplacesTheSelectionAndEditsInTheMiddle) {
    ScopedLocale locale(kComma);
    Type(QStringLiteral("8080,25"));
    // A digit in front of two decimals is still a number.
    edit->setCursorPosition(0);
    QTest::keyClick(edit, '1');
    EXPECT_EQ(edit->text(), QStringLiteral("18080,25"));
    // The selection is what a key replaces: "8080,25" selected and "3" typed gives "13".
    edit->setSelection(1, 7);
    QTest::keyClick(edit, '3');
    EXPECT_EQ(edit->text(), QStringLiteral("13"));
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit->text(), QStringLiteral("1"));
    EXPECT_EQ(beeps, 0);
}

TEST_F(NumericEditTest, PasteOfANonNumberIsUndoneWithABeep) {
    ScopedLocale locale(kComma);
    Type(QStringLiteral("8080"));
    QApplication::clipboard()->setText(QStringLiteral("abc"));
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), QStringLiteral("8080"));
    EXPECT_EQ(beeps, 1);

    QApplication::clipboard()->setText(QStringLiteral(",5"));
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), QStringLiteral("8080,5"));
    EXPECT_EQ(beeps, 1);
}

struct TakeCase {
    const char* Name;
    const char* Typed;
    const char* Shown; // out of focus, format "0"
    double Value;
};

void PrintTo(const TakeCase& c, std::ostream* os) {
    *os << c.Name;
}

class NumericEditTake : public NumericEditTest, public ::testing::WithParamInterface<TakeCase> {};

TEST_P(NumericEditTake, LeavingClampsAndShowsNoDecimals) {
    const TakeCase& c = GetParam();
    ScopedLocale locale(kComma);
    Type(QString::fromUtf8(c.Typed));
    Leave();
    EXPECT_EQ(edit->text(), QString::fromUtf8(c.Shown));
    EXPECT_EQ(edit->Value(), c.Value);
    EXPECT_EQ(beeps, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NumericEditTake,
    ::testing::Values(TakeCase{"InRange", "8080", "8080", 8080},
                      TakeCase{"AboveMax", "70000", "65535", 65535}, TakeCase{"BelowMin", "80", "1000", 1000},
                      TakeCase{"Empty", "", "1000", 1000}, TakeCase{"LoneSeparator", ",", "1000", 1000},
                      TakeCase{"HalfRoundsUp", "8080,5", "8081", 8080.5},
                      TakeCase{"BelowHalfRoundsDown", "8080,49", "8080", 8080.49},
                      TakeCase{"MaxWithDecimals", "65534,99", "65535", 65534.99}),
    [](const ::testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.Name); });

TEST_F(NumericEditTest, DecimalsComeBackWhenTheFieldIsEditedAgain) {
    ScopedLocale locale(kComma);
    Type(QStringLiteral("8080,5"));
    Leave();
    ASSERT_EQ(edit->text(), QStringLiteral("8081"));
    edit->setFocus();
    // The value, not the rounded display, is what the user edits again.
    EXPECT_EQ(edit->text(), QStringLiteral("8080,5"));
    EXPECT_EQ(edit->Value(), 8080.5);
}

TEST_F(NumericEditTest, ValueTakenWhileEditingIsClamped) {
    ScopedLocale locale(kComma);
    Type(QStringLiteral("70000"));
    EXPECT_EQ(edit->Value(), 65535);
    EXPECT_EQ(edit->text(), QStringLiteral("65535"));
    EXPECT_TRUE(edit->hasFocus());
}

TEST_F(NumericEditTest, SetValueClampsSilently) {
    Leave();
    edit->SetValue(80);
    EXPECT_EQ(edit->text(), QStringLiteral("1000"));
    EXPECT_EQ(edit->Value(), 1000);
    edit->SetValue(123456);
    EXPECT_EQ(edit->text(), QStringLiteral("65535"));
    EXPECT_EQ(beeps, 0);
}

} // namespace
