#pragma once
// A one-line edit for a non-negative number with at most two decimals in the user's locale.
// Typing that would leave anything else is refused with a beep, and any other edit that would
// (a paste, a drop) is undone with a beep. Out of focus the value is shown in the display
// format; whenever the value is taken (leaving the field, SetValue, Value) it is clamped
// silently into [MinValue, MaxValue]. An empty field is the value 0.

#include <QLineEdit>
#include <QString>
#include <functional>

class NumericEdit final : public QLineEdit {
    Q_OBJECT
public:
    explicit NumericEdit(QWidget* parent = nullptr);

    // A pattern of zeros with an optional point: "0" shows no decimals, "0.00" two (rounded
    // half away from zero, the user's decimal separator, no digit grouping).
    void SetDisplayFormat(const QString& format);
    QString DisplayFormat() const { return displayFormat_; }

    // The range applies only while MaxValue > MinValue.
    void SetMinValue(double value);
    void SetMaxValue(double value);
    double MinValue() const { return minValue_; }
    double MaxValue() const { return maxValue_; }

    static constexpr int DecimalPlaces = 2;

    // Takes the value: the typed text when the field is being edited, clamped into the range.
    double Value();
    void SetValue(double value);

    // Tests count the refusal beeps; an empty function restores the system beep.
    static void SetBeepHook(std::function<void()> hook);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool Acceptable(const QString& text) const;
    double ParseText(const QString& text) const;
    double Clamp(double value) const;
    QString EditText(double value) const;
    QString ShownText(double value) const;
    void ShowValue();
    void Beep();
    void OnTextEdited(const QString& text);

    QString displayFormat_;
    int displayDecimals_ = 0;
    double minValue_ = 0;
    double maxValue_ = 0;
    double value_ = 0;
    bool editing_ = false;   // the text is the user's, not the display form
    QString lastAcceptable_; // what an unacceptable edit is rolled back to
};
