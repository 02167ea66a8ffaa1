// A spin box that keeps whatever text is typed into it: the form saves text,
// and the range is checked when a job starts, not while typing. The arrows
// step within the range.
//
// Its whole number, range and step are properties under the names QSpinBox
// uses, which is where Qt's accessibility reads a spin box's value, so screen
// readers announce the number and the range instead of 0 and 0–0.
#pragma once

#include <QAbstractSpinBox>
#include <QVariant>

namespace pavro {

class TextSpinBox : public QAbstractSpinBox {
    Q_OBJECT
    Q_PROPERTY(QVariant value READ value WRITE setValue)
    Q_PROPERTY(int minimum READ minimum)
    Q_PROPERTY(int maximum READ maximum)
    Q_PROPERTY(int singleStep READ singleStep)

  public:
    TextSpinBox(int minimum, int maximum, int width_chars, QWidget* parent = nullptr);

    void set_text(const QString& text);

    // The typed text as a whole number; nothing (an invalid value) while the
    // text is not one.
    QVariant value() const;
    // Shows `value` as text, brought into the range.
    void setValue(const QVariant& value);
    int minimum() const { return _minimum; }
    int maximum() const { return _maximum; }
    int singleStep() const { return 1; }

    void stepBy(int steps) override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    StepEnabled stepEnabled() const override;

  private:
    void _announce_value();

    int _minimum;
    int _maximum;
    int _width_chars;
};

}  // namespace pavro
