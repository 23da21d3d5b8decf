#pragma once

#include <QLineEdit>

// Read-only cell editor whose context menu is readable against the dark menu style.
class CustomLineEdit : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};
