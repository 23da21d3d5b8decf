#include "LineEdit.h"

LineEdit::LineEdit(QWidget* parent, int limit) : QLineEdit(parent), limit_(limit)
{
    connect(this, &QLineEdit::textEdited, this, &LineEdit::doTextChanged);
}

void LineEdit::doTextChanged()
{
    // A paste can overshoot by more than one character: drop the whole excess just before the
    // cursor (what was inserted), so the limit holds for every edit.
    const int excess = text().toLatin1().size() - limit_;
    if (excess <= 0)
        return;
    const int cursor = cursorPosition();
    const int n = qMin(excess, cursor);
    if (n <= 0)
        return;
    QString t = text();
    t.remove(cursor - n, n);
    setText(t);
    setCursorPosition(cursor - n);
}
