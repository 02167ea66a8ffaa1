// The text-keeping spin box; see text_spin_box.h.
#include "desktop_app/shell/text_spin_box.h"

#include <QAccessible>
#include <QLineEdit>

#include <algorithm>

namespace pavro {

// The text in the line edit is the only store of the value: value() parses it anew on each call,
// while setValue() and stepBy() write clamped numbers back into it. A change of that text, typed
// or set by code, reaches _announce_value() through textChanged, which notifies accessibility
// clients only while the text parses as a whole number.
TextSpinBox::TextSpinBox(int minimum, int maximum, int width_chars, QWidget* parent)
    : QAbstractSpinBox(parent), _minimum(minimum), _maximum(maximum), _width_chars(width_chars) {
    connect(lineEdit(), &QLineEdit::textChanged, this, [this] { _announce_value(); });
}

void TextSpinBox::set_text(const QString& text) {
    lineEdit()->setText(text);
}

QVariant TextSpinBox::value() const {
    bool ok = false;
    const int number = text().trimmed().toInt(&ok);
    return ok ? QVariant(number) : QVariant();
}

void TextSpinBox::setValue(const QVariant& value) {
    bool ok = false;
    const int number = value.toInt(&ok);
    if (ok) {
        lineEdit()->setText(QString::number(std::clamp(number, _minimum, _maximum)));
    }
}

void TextSpinBox::stepBy(int steps) {
    const QVariant current = value();
    // Text that is no number steps to the minimum in either direction. With a range of 1 to 10, a
    // typed 50 stepped down once gives 10, since 49 is clamped.
    const int next =
        current.isValid() ? std::clamp(current.toInt() + steps, _minimum, _maximum) : _minimum;
    lineEdit()->setText(QString::number(next));
}

QSize TextSpinBox::sizeHint() const {
    QSize size = QAbstractSpinBox::sizeHint();
    const int text_width = fontMetrics().horizontalAdvance(QString(_width_chars, QLatin1Char('0')));
    size.setWidth(std::max(size.width(), text_width + 32));
    return size;
}

QSize TextSpinBox::minimumSizeHint() const {
    return sizeHint();
}

QAbstractSpinBox::StepEnabled TextSpinBox::stepEnabled() const {
    return StepUpEnabled | StepDownEnabled;
}

void TextSpinBox::_announce_value() {
    const QVariant current = value();
    if (current.isValid()) {
        QAccessibleValueChangeEvent event(this, current);
        QAccessible::updateAccessibility(&event);
    }
}

}  // namespace pavro
