#include "widgets/NumericEdit.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLocale>
#include <cmath>

namespace Widgets {

namespace {
std::function<void()> g_beepHook;

// The user's locale without digit grouping: a grouped "8.080" would not read back as a number.
QLocale numberLocale() {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale;
}

double roundHalfAway(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}
} // namespace

NumericEdit::NumericEdit(QWidget* parent) : QLineEdit(parent) {
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setDisplayFormat(QStringLiteral("0"));
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (acceptable(text))
            lastAcceptable_ = text;
    });
    connect(this, &QLineEdit::textEdited, this, &NumericEdit::onTextEdited);
    showValue();
}

void NumericEdit::setBeepHook(std::function<void()> hook) {
    g_beepHook = std::move(hook);
}

void NumericEdit::beep() {
    if (g_beepHook)
        g_beepHook();
    else
        QApplication::beep();
}

void NumericEdit::setDisplayFormat(const QString& format) {
    displayFormat_ = format;
    const qsizetype point = format.indexOf(QLatin1Char('.'));
    displayDecimals_ = point < 0 ? 0 : static_cast<int>(format.size() - point - 1);
    if (!editing_)
        showValue();
}

void NumericEdit::setMinValue(double value) {
    minValue_ = value;
    setValue(value_);
}

void NumericEdit::setMaxValue(double value) {
    maxValue_ = value;
    setValue(value_);
}

bool NumericEdit::acceptable(const QString& text) const {
    // Digits, then at most one decimal separator followed by at most decimalPlaces digits.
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
        if (decimals >= 0 && ++decimals > decimalPlaces)
            return false;
        ++i;
    }
    return true;
}

double NumericEdit::parseText(const QString& text) const {
    if (!acceptable(text))
        return 0;
    QString plain = text;
    plain.replace(QLocale().decimalPoint(), QStringLiteral("."));
    if (plain == QLatin1String("."))
        return 0;
    bool ok = false;
    const double value = QLocale::c().toDouble(plain, &ok);
    return ok ? value : 0;
}

double NumericEdit::clamp(double value) const {
    if (maxValue_ > minValue_) {
        if (value < minValue_)
            return minValue_;
        if (value > maxValue_)
            return maxValue_;
    }
    return value;
}

QString NumericEdit::editText(double value) const {
    QString text = numberLocale().toString(roundHalfAway(value, decimalPlaces), 'f', decimalPlaces);
    const QString separator = QLocale().decimalPoint();
    if (text.contains(separator)) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(separator))
            text.chop(separator.size());
    }
    return text;
}

QString NumericEdit::shownText(double value) const {
    return numberLocale().toString(roundHalfAway(value, displayDecimals_), 'f', displayDecimals_);
}

void NumericEdit::showValue() {
    setText(editing_ ? editText(value_) : shownText(value_));
}

double NumericEdit::value() {
    if (editing_) {
        const double typed = parseText(text());
        value_ = clamp(typed);
        // Rewriting the text moves the cursor, so only when clamping changed the number.
        if (value_ != typed)
            showValue();
    }
    return value_;
}

void NumericEdit::setValue(double value) {
    value_ = clamp(value);
    showValue();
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
        if (!acceptable(candidate)) {
            beep();
            event->accept();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void NumericEdit::onTextEdited(const QString& text) {
    if (acceptable(text))
        return;
    // A paste, a drop or an undo brought in something that is not a number.
    setText(lastAcceptable_);
    beep();
}

void NumericEdit::focusInEvent(QFocusEvent* event) {
    if (!editing_) {
        editing_ = true;
        showValue();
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
        value_ = clamp(parseText(text()));
        editing_ = false;
        showValue();
    }
}

} // namespace Widgets
