/*
 * Colours label text and renames input widgets by edition number. styleInputRow handles a whole
 * row by passing the result of labelColour to paintText. An invalid colour is the signal to leave
 * the palettes alone, and the renaming is limited to edition 54.
 */
#include "EditionStyle.h"

#include <QPalette>
#include <QWidget>

namespace editionstyle {

QColor labelColour(int edition, bool swapped)
{
    const QColor red(222, 31, 38);
    const QColor orange(243, 108, 33);
    switch (edition) {
    case 54:
        return QColor(240, 240, 240);
    case 57:
        return QColor(138, 138, 138);
    case 58:
        return swapped ? orange : red;
    case 59:
        return swapped ? red : orange;
    default:
        return QColor();
    }
}

void paintText(std::initializer_list<QWidget*> widgets, const QColor& colour)
{
    if (!colour.isValid())
        return;
    for (QWidget* w : widgets) {
        // Starts from a copy of the widget's own palette, so its other colour roles stay
        // unchanged.
        QPalette p = w->palette();
        p.setColor(QPalette::All, QPalette::WindowText, colour);
        w->setPalette(p);
    }
}

void rename(std::initializer_list<QWidget*> widgets, const QString& name)
{
    for (QWidget* w : widgets)
        w->setObjectName(name);
}

void styleInputRow(int edition, std::initializer_list<QWidget*> labels, std::initializer_list<QWidget*> edits,
                   std::initializer_list<QWidget*> combos, bool swapped)
{
    paintText(labels, labelColour(edition, swapped));
    if (edition != 54)
        return;
    // Replaces the names given at creation, so a lookup by the old name fails afterwards.
    rename(edits, kFilterEdit);
    rename(combos, kFilterCombo);
}

}  // namespace editionstyle
