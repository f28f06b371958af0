#include "widgets/NumericEdit.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLocale>
#include <cmath>

namespace {
std::function<void()> g_beepHook;

// The user's locale without digit grouping: a grouped "8.080" would not read back as a number.
QLocale NumberLocale() {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale;
}

double RoundHalfAway(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}
} // namespace

NumericEdit::NumericEdit(QWidget* parent) : QLineEdit(parent) {
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    SetDisplayFormat(QStringLiteral("0"));
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (Acceptable(text))
            lastAcceptable_ = text;
    });
    connect(this, &QLineEdit::textEdited, this, &NumericEdit::OnTextEdited);
    ShowValue();
}

void NumericEdit::SetBeepHook(std::function<void()> hook) {
    g_beepHook = std::move(hook);
}

void NumericEdit::Beep() {
    if (g_beepHook)
        g_beepHook();
    else
        QApplication::beep();
}

void NumericEdit::SetDisplayFormat(const QString& format) {
    displayFormat_ = format;
    const qsizetype point = format.indexOf(QLatin1Char('.'));
    displayDecimals_ = point < 0 ? 0 : static_cast<int>(format.size() - point - 1);
    if (!editing_)
        ShowValue();
}

void NumericEdit::SetMinValue(double value) {
    minValue_ = value;
    SetValue(value_);
}

void NumericEdit::SetMaxValue(double value) {
    maxValue_ = value;
    SetValue(value_);
}

bool NumericEdit::Acceptable(const QString& text) const {
    // Digits, then at most one decimal separator followed by at most DecimalPlaces digits.
    // A separator with nothing around it is allowed as the start of ",5" and reads as 0.
    const QString separator = QLocale().decimalPoint();
    int decimals = -1; // -1: no separator seen yet
    for (qsizetype i = 0; i < text.size();) {
        if (decimals < 0 && text.mid(i, separator.size()) == separator) {
            decimals = 0;
            i += separator.size();
            continue;
        }
        const QChar c = text.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        if (decimals >= 0 && ++decimals > DecimalPlaces)
            return false;
        ++i;
    }
    return true;
}

double NumericEdit::ParseText(const QString& text) const {
    if (!Acceptable(text))
        return 0;
    QString plain = text;
    plain.replace(QLocale().decimalPoint(), QStringLiteral("."));
    if (plain == QLatin1String("."))
        return 0;
    bool ok = false;
    const double value = QLocale::c().toDouble(plain, &ok);
    return ok ? value : 0;
}

double NumericEdit::Clamp(double value) const {
    if (maxValue_ > minValue_) {
        if (value < minValue_)
            return minValue_;
        if (value > maxValue_)
            return maxValue_;
    }
    return value;
}

QString NumericEdit::EditText(double value) const {
    QString text = NumberLocale().toString(RoundHalfAway(value, DecimalPlaces), 'f', DecimalPlaces);
    const QString separator = QLocale().decimalPoint();
    if (text.contains(separator)) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(separator))
            text.chop(separator.size());
    }
    return text;
}

QString NumericEdit::ShownText(double value) const {
    return NumberLocale().toString(RoundHalfAway(value, displayDecimals_), 'f', displayDecimals_);
}

void NumericEdit::ShowValue() {
    setText(editing_ ? EditText(value_) : ShownText(value_));
}

double NumericEdit::Value() {
    if (editing_) {
        const double typed = ParseText(text());
        value_ = Clamp(typed);
        // Rewriting the text moves the cursor, so only when clamping changed the number.
        if (value_ != typed)
            ShowValue();
    }
    return value_;
}

void NumericEdit::SetValue(double value) {
    value_ = Clamp(value);
    ShowValue();
}

void NumericEdit::keyPressEvent(QKeyEvent* event) {
    const QString typed = event->text();
    const bool command = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (!typed.isEmpty() && typed.at(0).isPrint() && !command && !isReadOnly()) {
        QString candidate = text();
        if (hasSelectedText())
            candidate.replace(selectionStart(), selectedText().size(), typed);
        else
            candidate.insert(cursorPosition(), typed);
        if (!Acceptable(candidate)) {
            Beep();
            event->accept();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void NumericEdit::OnTextEdited(const QString& text) {
    if (Acceptable(text))
        return;
    // A paste, a drop or an undo brought in something that is not a number.
    setText(lastAcceptable_);
    Beep();
}

void NumericEdit::focusInEvent(QFocusEvent* event) {
    if (!editing_) {
        editing_ = true;
        ShowValue();
    }
    // After the text, so that tabbing in still selects all of it.
    QLineEdit::focusInEvent(event);
}

void NumericEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // The field's own context menu takes the focus for a moment; the edit goes on after it.
    if (event->reason() == Qt::PopupFocusReason && !hasFocus() && QApplication::activePopupWidget())
        return;
    if (editing_) {
        value_ = Clamp(ParseText(text()));
        editing_ = false;
        ShowValue();
    }
}
