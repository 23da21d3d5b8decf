/*
 * Shows the standard edit menu with black text; exec blocks until it closes, then it is deleted.
 */
#include "CustomLineEdit.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <memory>

void CustomLineEdit::contextMenuEvent(QContextMenuEvent* event)
{
    std::unique_ptr<QMenu> menu(createStandardContextMenu());
    menu->setStyleSheet(QStringLiteral("QMenu {color: #000000;}"));
    menu->exec(event->globalPos());
}
