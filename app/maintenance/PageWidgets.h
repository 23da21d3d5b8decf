// Small builders for the controls of the operation pages' bottom bars (object names as the pages'
// forms give them).
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace pagewidgets {

inline QLabel* label(QWidget* parent, const char* name, int minW = 20, int maxW = 120)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    l->setMinimumSize(minW, 25);
    l->setMaximumSize(maxW, 25);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

inline QLineEdit* edit(QWidget* parent, const char* name, int maxLength, bool password = false)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    e->setFixedSize(80, 25);
    if (maxLength > 0)
        e->setMaxLength(maxLength);
    if (password)
        e->setEchoMode(QLineEdit::Password);
    return e;
}

inline QPushButton* button(QWidget* parent, const char* name, int minW = 72, int maxW = 160)
{
    auto* b = new QPushButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setMinimumSize(minW, 25);
    b->setMaximumSize(maxW, 25);
    return b;
}

}  // namespace pagewidgets
