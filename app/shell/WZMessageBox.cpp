/*
 * Builds a small message widget from a text, an optional icon and up to two buttons, and reports
 * the chosen button through doneRequest rather than closing itself. The constructor creates the
 * child widgets, lays them out, wires the clicks and lets InitText fill in the strings. InitText
 * runs again on a text event, so the captions are loaded afresh while the widgets stay. Parts that
 * a box does not have stay null, and later steps test for that.
 */
#include "WZMessageBox.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "Edition.h"
#include "CXmlLanguage.h"

namespace {

const char* iconResource(int iconType)
{
    switch (iconType) {
    case MsgBoxInformation: return ":/icons/Resource/information.png";
    case MsgBoxAbout: return ":/icons/Resource/about-logo.png";
    case MsgBoxWarning: return ":/icons/Resource/warning.png";
    default: return nullptr;
    }
}

}  // namespace

WZMessageBox::WZMessageBox(const QString& text, QWidget* parent, int buttonType, int iconType)
    : BaseDialogFrame(parent), text_(text), buttonType_(buttonType), iconType_(iconType)
{
    setMinimumSize(250, 120);

    textLabel_ = new QLabel(this);
    textLabel_->setObjectName(QStringLiteral("msgText"));
    textLabel_->setAlignment(editionIn({27}) ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
    textLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    if (editionIn({54}))
        textLabel_->setStyleSheet(QStringLiteral("color:rgb(240,240,240);"));
    if (editionIn({60}))
        textLabel_->setOpenExternalLinks(true);

    if (const char* res = iconResource(iconType_)) {
        iconLabel_ = new QLabel(this);
        iconLabel_->setObjectName(QStringLiteral("msgIcon"));
        iconLabel_->setPixmap(QPixmap(QString::fromLatin1(res)));
    }

    // MsgBoxNoButton, like any other value, skips this block, so buttonBar_ and both buttons stay
    // null.
    if (buttonType_ == MsgBoxOk || buttonType_ == MsgBoxOkCancel) {
        buttonBar_ = new QWidget(this);
        buttonBar_->setObjectName(QStringLiteral("msgButtonBar"));
        okButton_ = new QPushButton(buttonBar_);
        if (buttonType_ == MsgBoxOkCancel) {
            cancelButton_ = new QPushButton(buttonBar_);
            // The leading dot limits the rule to plain QWidget objects, so the bar gets the colour
            // and its QPushButton children do not.
            buttonBar_->setStyleSheet(QStringLiteral(
                ".QWidget{background-color: #dfe4ea;border-bottom-left-radius:5px;border-bottom-right-radius:5px;}"));
        }
        // cancelButton_ is null in an OK-only box, hence the test inside the loop.
        for (QPushButton* b : {okButton_, cancelButton_}) {
            if (!b)
                continue;
            b->setMinimumSize(80, 25);
            if (editionIn({46}))
                b->setObjectName(QStringLiteral("MessageButton"));
            if (editionIn({8}))
                b->setStyleSheet(QStringLiteral("color:white;"));
        }
        auto* bar = new QHBoxLayout(buttonBar_);
        bar->setContentsMargins(9, 9, 9, 9);
        bar->setSpacing(10);
        bar->addStretch();
        bar->addWidget(okButton_);
        if (cancelButton_)
            bar->addWidget(cancelButton_);
    }

    auto* content = new QHBoxLayout;
    content->setContentsMargins(9, 9, 9, 9);
    content->setSpacing(editionIn({27}) ? 40 : 0);
    if (iconLabel_)
        content->addWidget(iconLabel_);
    content->addWidget(textLabel_);
    if (buttonBar_) {
        // A layout built on this installs itself; content has no widget yet and gets one through
        // addLayout here or setLayout below.
        auto* v = new QVBoxLayout(this);
        v->setContentsMargins(1, 0, 1, 1);
        v->setSpacing(0);
        v->addLayout(content);
        v->addWidget(buttonBar_);
    } else {
        setLayout(content);
    }

    if (okButton_)
        connect(okButton_, &QPushButton::clicked, this, &WZMessageBox::OnClickOk);
    if (cancelButton_)
        connect(cancelButton_, &QPushButton::clicked, this, &WZMessageBox::OnClickCancel);
    InitText();
}

void WZMessageBox::InitText()
{
    if (okButton_)
        okButton_->setText(LoadStringFromID(4));
    if (cancelButton_)
        cancelButton_->setText(LoadStringFromID(5));
    // text_ is shown as the caller passed it; only the captions are looked up again by ID.
    textLabel_->setText(text_);
}

void WZMessageBox::OnClickOk()
{
    emit doneRequest(ResultOk, nullptr);
}

void WZMessageBox::OnClickCancel()
{
    emit doneRequest(ResultCancel, nullptr);
}

void WZMessageBox::customEvent(QEvent* event)
{
    if (isTextEvent(event))
        InitText();
}
