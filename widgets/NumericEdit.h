#pragma once
// A one-line edit for a non-negative number with at most two decimals in the user's locale.
// Typing that would leave anything else is refused with a beep, and any other edit that would
// (a paste, a drop) is undone with a beep. Out of focus the value is shown in the display
// format; whenever the value is taken (leaving the field, setValue, Value) it is clamped
// silently into [minValue, maxValue]. An empty field is the value 0.

#include <QLineEdit>
#include <QString>
#include <functional>

namespace Widgets {

class NumericEdit final : public QLineEdit {
    Q_OBJECT
public:
    explicit NumericEdit(QWidget* parent = nullptr);

    // A pattern of zeros with an optional point: "0" shows no decimals, "0.00" two (rounded
    // half away from zero, the user's decimal separator, no digit grouping).
    void setDisplayFormat(const QString& format);
    QString displayFormat() const { return displayFormat_; }

    // The range applies only while maxValue > minValue.
    void setMinValue(double value);
    void setMaxValue(double value);
    double minValue() const { return minValue_; }
    double maxValue() const { return maxValue_; }

    static constexpr int decimalPlaces = 2;

    // Takes the value: the typed text when the field is being edited, clamped into the range.
    double value();
    void setValue(double value);

    // Tests count the refusal beeps; an empty function restores the system beep.
    static void setBeepHook(std::function<void()> hook);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool acceptable(const QString& text) const;
    double parseText(const QString& text) const;
    double clamp(double value) const;
    QString editText(double value) const;
    QString shownText(double value) const;
    void showValue();
    void beep();
    void onTextEdited(const QString& text);

    QString displayFormat_;
    int displayDecimals_ = 0;
    double minValue_ = 0;
    double maxValue_ = 0;
    double value_ = 0;
    bool editing_ = false;   // the text is the user's, not the display form
    QString lastAcceptable_; // what an unacceptable edit is rolled back to
};

} // namespace Widgets
