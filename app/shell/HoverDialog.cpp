/*
 * Builds three checkable buttons in an exclusive group and relays their clicks as signals. The
 * index 0 to 2 used by choice() is also what getCurrentChecked returns, with -1 for none. The
 * pop-up closes itself when the mouse leaves it.
 */
#include "HoverDialog.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>

#include "CXmlLanguage.h"

HoverDialog::HoverDialog(QWidget* parent) : QDialog(parent)
{
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    layout_ = new QHBoxLayout(this);
    layout_->setSpacing(10);
    group_ = new QButtonGroup(this);
    group_->setExclusive(true);
    for (QPushButton** b : {&first_, &second_, &third_}) {
        *b = new QPushButton(this);
        (*b)->setObjectName(QStringLiteral("PageHoverTabButton"));
        (*b)->setCheckable(true);
        (*b)->setMinimumSize(85, 38);
        (*b)->setMaximumSize(110, 38);
        group_->addButton(*b);
        layout_->addWidget(*b);
    }
    connect(first_, &QPushButton::clicked, this, &HoverDialog::HoverFirstRequest);
    connect(second_, &QPushButton::clicked, this, &HoverDialog::HoverSecondRequest);
    connect(third_, &QPushButton::clicked, this, &HoverDialog::HoverThirdRequest);
    InitText();
}

QPushButton* HoverDialog::choice(int i) const
{
    switch (i) {
    case 0: return first_;
    case 1: return second_;
    case 2: return third_;
    // The loops here stay within 0 to 2, so they use the result without a null test.
    default: return nullptr;
    }
}

void HoverDialog::InitText()
{
    const int ids[3] = {83, 171, 180};
    for (int i = 0; i < 3; ++i) {
        choice(i)->setText(LoadStringFromID(ids[i]));
        // A button is at most 110 wide and may cut a long text; the tool tip shows it whole.
        choice(i)->setToolTip(LoadStringFromID(ids[i]));
    }
}

int HoverDialog::getCurrentChecked() const
{
    for (int i = 0; i < 3; ++i)
        if (choice(i)->isChecked())
            return i;
    return -1;
}

void HoverDialog::setCurrentChecked(int index)
{
    if (index == 0)
        first_->setChecked(true);
}

void HoverDialog::unCheckAll()
{
    // An exclusive group keeps one button checked; take the buttons out to clear them all.
    for (int i = 0; i < 3; ++i)
        choice(i)->setChecked(false);
    for (int i = 0; i < 3; ++i)
        group_->removeButton(choice(i));
    for (int i = 0; i < 3; ++i) {
        // Outside the group the button accepts being unchecked, and it rejoins without becoming
        // the group's checked one.
        choice(i)->setChecked(false);
        group_->addButton(choice(i));
    }
}

void HoverDialog::leaveEvent(QEvent* event)
{
    hide();
    // The flag tells whether a choice is checked at all, even one made during an earlier visit.
    emit ClickedAnyBtn(getCurrentChecked() != -1);
    QDialog::leaveEvent(event);
}
