// The numeric edit: what typing, pasting and leaving the field do to its text and value.
#include "widgets/NumericEdit.h"
#include "tests/support/WidgetTestApp.h"

#include <QClipboard>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// The comma-decimal and point-decimal locales; the key cases show that the edit accepts only the
// current locale's separator.
const QLocale kComma(QLocale::Spanish, QLocale::Spain);
const QLocale kPoint(QLocale::English, QLocale::UnitedStates);

// A port field as the settings dialog has it, with a second field to move the focus to.
class NumericEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Counts beeps in the fixture instead of sounding them, so cases can check how many keys
        // were refused.
        Widgets::NumericEdit::setBeepHook([this] { ++beeps_; });
        auto* layout = new QVBoxLayout(&window_);
        edit_ = new Widgets::NumericEdit(&window_);
        // Format "0" shows no decimals once the field loses focus, and 1000 to 65535 is the range
        // the leave cases clamp to.
        edit_->setDisplayFormat(QStringLiteral("0"));
        edit_->setMaxValue(65535);
        edit_->setMinValue(1000);
        other_ = new QLineEdit(&window_);
        layout->addWidget(edit_);
        layout->addWidget(other_);
        window_.show();
        window_.activateWindow();
        // Key clicks and focus changes need an active window; asserting here stops a case early
        // instead of failing every later check.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
        edit_->setFocus();
        ASSERT_TRUE(edit_->hasFocus());
    }
    // The hook is static and captures this fixture, so it is reset to empty before the fixture is
    // destroyed.
    void TearDown() override { Widgets::NumericEdit::setBeepHook({}); }

    // Replaces the field's text as a user would (select all, type), without beeps.
    void type(const QString& text) {
        edit_->selectAll();
        QTest::keyClick(edit_, Qt::Key_Delete);
        QTest::keyClicks(edit_, text);
    }
    void leave() {
        other_->setFocus();
        // Moving focus to the other field is what makes the edit take and format its value.
        ASSERT_FALSE(edit_->hasFocus());
    }

    QWidget window_;
    Widgets::NumericEdit* edit_ = nullptr;
    QLineEdit* other_ = nullptr;
    int beeps_ = 0;
};

struct KeyCase {
    const char* name;
    const QLocale* locale;
    const char* start; // the field's text, cursor at its end
    const char* keys;  // typed one by one
    const char* text;  // the text afterwards
    int beeps;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class NumericEditKeys : public NumericEditTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(NumericEditKeys, TypingLeavesANumberOrBeeps) {
    const KeyCase& c = GetParam();
    ScopedLocale locale(*c.locale);
    type(QString::fromUtf8(c.start));
    ASSERT_EQ(edit_->text(), QString::fromUtf8(c.start));
    // Confirms the start text went in without beeps, so the beeps counted afterwards come only
    // from the keys.
    ASSERT_EQ(beeps_, 0);
    QTest::keyClicks(edit_, QString::fromUtf8(c.keys));
    EXPECT_EQ(edit_->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(beeps_, c.beeps);
}

// In PointUnderComma the point is refused with one beep but the 5 is still typed, giving 80805.
// OutOfRangeWhileTyping shows that the range is not enforced while typing.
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
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST_F(NumericEditTest, TypingReplacesTheSelectionAndEditsInTheMiddle) {
    ScopedLocale locale(kComma);
    type(QStringLiteral("8080,25"));
    // A digit in front of two decimals is still a number.
    edit_->setCursorPosition(0);
    QTest::keyClick(edit_, '1');
    EXPECT_EQ(edit_->text(), QStringLiteral("18080,25"));
    // The selection is what a key replaces: "8080,25" selected and "3" typed gives "13".
    edit_->setSelection(1, 7);
    QTest::keyClick(edit_, '3');
    EXPECT_EQ(edit_->text(), QStringLiteral("13"));
    QTest::keyClick(edit_, Qt::Key_Backspace);
    EXPECT_EQ(edit_->text(), QStringLiteral("1"));
    EXPECT_EQ(beeps_, 0);
}

TEST_F(NumericEditTest, PasteOfANonNumberIsUndoneWithABeep) {
    ScopedLocale locale(kComma);
    type(QStringLiteral("8080"));
    QApplication::clipboard()->setText(QStringLiteral("abc"));
    // The cursor is at the end after type, so ",5" later appends to 8080.
    QTest::keyClick(edit_, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit_->text(), QStringLiteral("8080"));
    EXPECT_EQ(beeps_, 1);

    QApplication::clipboard()->setText(QStringLiteral(",5"));
    QTest::keyClick(edit_, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit_->text(), QStringLiteral("8080,5"));
    EXPECT_EQ(beeps_, 1);
}

struct TakeCase {
    const char* name;
    const char* typed;
    const char* shown; // out of focus, format "0"
    double value;
};

void PrintTo(const TakeCase& c, std::ostream* os) {
    *os << c.name;
}

class NumericEditTake : public NumericEditTest, public ::testing::WithParamInterface<TakeCase> {};

TEST_P(NumericEditTake, LeavingClampsAndShowsNoDecimals) {
    const TakeCase& c = GetParam();
    ScopedLocale locale(kComma);
    type(QString::fromUtf8(c.typed));
    leave();
    EXPECT_EQ(edit_->text(), QString::fromUtf8(c.shown));
    EXPECT_EQ(edit_->value(), c.value);
    EXPECT_EQ(beeps_, 0);
}

// In HalfRoundsUp, 8080,5 is shown as 8081 under format "0" while value keeps 8080.5.
// MaxWithDecimals keeps 65534.99 because it is within range; only its display rounds to 65535.
INSTANTIATE_TEST_SUITE_P(
    Table, NumericEditTake,
    ::testing::Values(TakeCase{"InRange", "8080", "8080", 8080},
                      TakeCase{"AboveMax", "70000", "65535", 65535}, TakeCase{"BelowMin", "80", "1000", 1000},
                      TakeCase{"Empty", "", "1000", 1000}, TakeCase{"LoneSeparator", ",", "1000", 1000},
                      TakeCase{"HalfRoundsUp", "8080,5", "8081", 8080.5},
                      TakeCase{"BelowHalfRoundsDown", "8080,49", "8080", 8080.49},
                      TakeCase{"MaxWithDecimals", "65534,99", "65535", 65534.99}),
    [](const ::testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

TEST_F(NumericEditTest, DecimalsComeBackWhenTheFieldIsEditedAgain) {
    ScopedLocale locale(kComma);
    type(QStringLiteral("8080,5"));
    leave();
    ASSERT_EQ(edit_->text(), QStringLiteral("8081"));
    edit_->setFocus();
    // The value, not the rounded display, is what the user edits again.
    EXPECT_EQ(edit_->text(), QStringLiteral("8080,5"));
    EXPECT_EQ(edit_->value(), 8080.5);
}

TEST_F(NumericEditTest, ValueTakenWhileEditingIsClamped) {
    ScopedLocale locale(kComma);
    // Reading value while typing clamps 70000 to 65535 and rewrites the text at once, with focus
    // never leaving the field.
    type(QStringLiteral("70000"));
    EXPECT_EQ(edit_->value(), 65535);
    EXPECT_EQ(edit_->text(), QStringLiteral("65535"));
    EXPECT_TRUE(edit_->hasFocus());
}

TEST_F(NumericEditTest, SetValueClampsSilently) {
    // Leaving first means the text checked is the out-of-focus display.
    leave();
    edit_->setValue(80);
    EXPECT_EQ(edit_->text(), QStringLiteral("1000"));
    EXPECT_EQ(edit_->value(), 1000);
    edit_->setValue(123456);
    EXPECT_EQ(edit_->text(), QStringLiteral("65535"));
    EXPECT_EQ(beeps_, 0);
}

} // namespace
