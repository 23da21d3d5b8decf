// The editions' looks of the pages' input rows: label text colours and the object names the
// edition's style sheet selects ("FilterEdit", "FilterCombo", "GroupInfo").
#pragma once

#include <initializer_list>

#include <QColor>
#include <QString>

class QWidget;

namespace editionstyle {

inline const QString kFilterEdit = QStringLiteral("FilterEdit");
inline const QString kFilterCombo = QStringLiteral("FilterCombo");
inline const QString kGroupInfo = QStringLiteral("GroupInfo");

// The label colour of editions 54, 57, 58 and 59; invalid for every other edition. With
// `swapped` editions 58 and 59 take each other's colour.
QColor labelColour(int edition, bool swapped = false);

// Gives each widget a palette whose window-text brush is `colour` in every colour group; does
// nothing for an invalid colour.
void paintText(std::initializer_list<QWidget*> widgets, const QColor& colour);

// Names each widget `name` (a selector of the edition's style sheet).
void rename(std::initializer_list<QWidget*> widgets, const QString& name);

// The usual input row of editions 54 to 59: the labels coloured by the edition; in edition 54
// also the edits named "FilterEdit" and the combos "FilterCombo".
void styleInputRow(int edition, std::initializer_list<QWidget*> labels, std::initializer_list<QWidget*> edits,
                   std::initializer_list<QWidget*> combos = {}, bool swapped = false);

}  // namespace editionstyle
