/*
 * Opens a pop-up of choices while the mouse is on a checked, enabled button and passes the
 * pop-up's signals on as its own. The checked choice lives in the pop-up alone.
 */
#include "HoverButton.h"

#include <QCursor>

#include "HoverDialog.h"

HoverButton::HoverButton(QWidget* parent) : QPushButton(parent), dialog_(new HoverDialog(this))
{
    connect(dialog_, &HoverDialog::HoverFirstRequest, this, &HoverButton::ClickHoverFirstRequest);
    connect(dialog_, &HoverDialog::HoverSecondRequest, this, &HoverButton::ClickHoverSecondRequest);
    connect(dialog_, &HoverDialog::HoverThirdRequest, this, &HoverButton::ClickHoverThirdRequest);
    connect(dialog_, &HoverDialog::ClickedAnyBtn, this, &HoverButton::HoverHasClickedBtn);
}

void HoverButton::setCurrent(bool current)
{
    if (!current)
        dialog_->unCheckAll();
}

int HoverButton::getCurrentCheckedIndex() const
{
    // -1 covers an unchecked or disabled button as well as a pop-up without a choice.
    if (!isChecked() || !isEnabled())
        return -1;
    return dialog_->getCurrentChecked();
}

void HoverButton::setCurrentCheckedIndex(int index)
{
    if (isChecked() && isEnabled())
        dialog_->setCurrentChecked(index);
}

void HoverButton::showHoverDialog()
{
    if (!isChecked() || !isEnabled())
        return;
    dialog_->setFixedSize(360, 50);
    // 180 is half the pop-up's width of 360, which centres it under the button.
    dialog_->move(mapToGlobal(QPoint(width() / 2 - 180, height())));
    dialog_->show();
}

void HoverButton::enterEvent(QEvent* event)
{
    showHoverDialog();
    QPushButton::enterEvent(event);
}

void HoverButton::leaveEvent(QEvent* event)
{
    // When the mouse moves onto the pop-up it must stay open; its own leaveEvent hides it later.
    if (dialog_->isVisible() && !dialog_->frameGeometry().contains(QCursor::pos())) {
        dialog_->hide();
        emit HoverHasClickedBtn(dialog_->getCurrentChecked() != -1);
    }
    QPushButton::leaveEvent(event);
}
