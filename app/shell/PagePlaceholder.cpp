/*
 * Shows one caption, looked up by its text number, and looks it up again whenever a text event
 * arrives. Construction and text events share InitText, which also registers the page with the
 * settings object.
 */
#include "PagePlaceholder.h"

#include <QLabel>
#include <QVBoxLayout>

#include "Edition.h"
#include "CXmlLanguage.h"

PagePlaceholder::PagePlaceholder(QWidget* parent, int captionTextId)
    : QFrame(parent), caption_(new QLabel(this)), captionTextId_(captionTextId)
{
    caption_->setObjectName(QStringLiteral("pageCaption"));
    caption_->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(caption_);
    InitText();
}

PagePlaceholder::~PagePlaceholder()
{
    // Undoes InitText's registration before the page is gone.
    appSetting()->PopWindowObject(this);
}

void PagePlaceholder::InitText()
{
    appSetting()->PushWindowObject(this);
    caption_->setText(LoadStringFromID(captionTextId_));
}

void PagePlaceholder::customEvent(QEvent* event)
{
    if (isTextEvent(event))
        InitText();
}
