/*
 * Builds the header band of the main window or the title bar of a dialog; the edition number
 * decides which buttons, menus and logos exist. The constructor creates the widgets, lays them
 * out, connects them and loads the texts, in that order, since each step uses pointers set
 * earlier. Widgets that the mode or edition lacks stay null, so code shared by both modes tests
 * them first. A click in a language or protocol menu becomes a position in the matching item list
 * and goes to appSetting(). A text event arrives in customEvent and runs InitText, which reloads
 * captions and rebuilds the items.
 */
#include "TitleBarFrame.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>

#include "BaseDialog.h"
#include "Edition.h"
#include "IFontConfig.h"
#include "WZMessageBox.h"
#include "CXmlLanguage.h"

namespace {

// The name becomes the object name, by which a style sheet can select the button, so changing it
// can cost the button its look.
QToolButton* fixedButton(QWidget* parent, const char* name)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setFixedSize(17, 16);
    return b;
}

// Catalogue text that names the language at menu position i.
int languageTextId(int menuPos)
{
    // Two lookups are needed, because offeredLanguages holds positions in languageIds: with
    // offeredLanguages {0, 3}, menu position 1 gives languageIds.at(3). A menu position out of
    // range makes value() answer -1, and the test below then settles on text 89 before at() is
    // reached with a bad index.
    const WZAppSetting* s = appSetting();
    const int filePos = s->offeredLanguages.value(menuPos, -1);
    if (filePos < 0 || filePos >= s->languageIds.size())
        return 89;
    return s->languageIds.at(filePos);
}

}  // namespace

TitleBarFrame::TitleBarFrame(QWidget* parent, bool mainWindowMode)
    : QFrame(parent), mainWindowMode_(mainWindowMode)
{
    // Only the main window of editions 20 and 42 goes without the logo. This must be set before
    // CreateWidget, which reads it.
    showLogo_ = !(mainWindowMode_ && editionIn({20, 42}));
    setObjectName(QStringLiteral("TitleBarFrame"));
    setAttribute(Qt::WA_MouseTracking);

    CreateWidget();
    CreateLayout();
    CreateConnection();
    InitText();

    if (restoreButton_ && maxButton_)
        OnRestore();
}

TitleBarFrame::~TitleBarFrame()
{
    // Counterpart of PushWindowObject in InitText. Without it the registration would outlive the
    // frame and point at a destroyed object.
    appSetting()->PopWindowObject(this);
}

QLabel* TitleBarFrame::makeLogo(const QString& resource)
{
    auto* label = new QLabel(this);
    label->setPixmap(QPixmap(resource));
    label->setScaledContents(true);
    label->setMouseTracking(true);
    return label;
}

// Creates the widgets and menus but does not place them. A menu has to exist before it is attached
// to an entry or a button and before its items are built, which fixes the order of the steps
// below.
void TitleBarFrame::CreateWidget()
{
    const int edition = currentEdition();
    if (mainWindowMode_) {
        if (showLogo_) {
            logo_ = makeLogo(QStringLiteral(":/icons/Resource/logo.png"));
            logo_->setObjectName(QStringLiteral("logo"));
        }
        if (edition == 2) {
            topSubLogo_ = makeLogo(QStringLiteral(":/icons/Resource/logo_sub.png"));
            topSubLogo_->setObjectName(QStringLiteral("topSubLogo"));
        }
        if (editionIn({3, 17, 20, 27, 33, 34, 35, 37, 38, 39, 42, 53})) {
            subLogo_ = makeLogo(QStringLiteral(":/icons/Resource/logo_sub.png"));
            subLogo_->setObjectName(QStringLiteral("subLogo"));
        }

        // Editions 20 and 42 have separate language and search buttons with captions. The other
        // editions gather protocol, language and about in menu_, which opens from infoButton_.
        const bool textButtons = editionIn({20, 42});
        infoButton_ = new QToolButton(this);
        infoButton_->setObjectName(textButtons ? QStringLiteral("aboutbtn") : QStringLiteral("aboutbutton"));
        minButton_ = fixedButton(this, "minbutton");

        if (textButtons) {
            restoreButton_ = fixedButton(this, "restorebutton");
            languageButton_ = new QToolButton(this);
            languageButton_->setObjectName(QStringLiteral("languagebutton"));
            maxButton_ = fixedButton(this, "maxbutton");
            searchProtoButton_ = new QToolButton(this);
            searchProtoButton_->setObjectName(QStringLiteral("searchbutton"));
            // DelayedPopup opens the menu by itself only when the button is held down. A plain
            // click therefore ends in OnBtnInfo or ShowSearchProtoWindow, which open it with
            // showMenu().
            languageButton_->setPopupMode(QToolButton::DelayedPopup);
            searchProtoButton_->setPopupMode(QToolButton::DelayedPopup);
        } else {
            if (editionIn({34, 53})) {
                restoreButton_ = fixedButton(this, "restorebutton");
                maxButton_ = fixedButton(this, "maxbutton");
            }
            infoButton_->setFixedSize(17, 16);
        }

        menu_ = new QMenu(this);
        // Edition 51 offers no language entry. The pointer stays null there, and each later use
        // has to test it.
        if (edition != 51)
            languageEntry_ = new QAction(menu_);
        aboutEntry_ = new QAction(menu_);
        protocolEntry_ = new QAction(menu_);

        languageMenu_ = new QMenu(this);
        // With text buttons the same languageMenu_ hangs on languageButton_ instead, further down.
        if (languageEntry_ && !textButtons)
            languageEntry_->setMenu(languageMenu_);
        // Only edition 42 gets this menu. Elsewhere the pointer stays null, so
        // buildSearchProtoItems() below makes no items, because rebuildItems returns at once on a
        // null menu.
        if (edition == 42)
            searchProtoMenu_ = new QMenu(this);
        buildLanguageItems();
        protocolMenu_ = new QMenu(this);
        protocolEntry_->setMenu(protocolMenu_);
        buildProtocolItems();
        buildSearchProtoItems();
        menu_->addAction(protocolEntry_);

        if (textButtons) {
            languageButton_->setMenu(languageMenu_);
            languageButton_->setArrowType(Qt::NoArrow);
            if (searchProtoMenu_)
                searchProtoButton_->setMenu(searchProtoMenu_);
            searchProtoButton_->setArrowType(Qt::NoArrow);
            restoreButton_->hide();
        } else {
            if (languageEntry_)
                menu_->addAction(languageEntry_);
            menu_->addAction(aboutEntry_);
            menu_->setTitle(LoadStringFromID(88));
            infoButton_->setMenu(menu_);
            infoButton_->setArrowType(Qt::NoArrow);
            if (editionIn({34, 53}))
                maxButton_->hide();
            // Start value for the pair of restore and maximise buttons: with true, the next
            // OnRestore shows maxButton_ and hides restoreButton_. Editions 20 and 42 start with
            // false and get the opposite.
            restoreToggle_ = true;
        }
    } else {
        titleLabel_ = new QLabel(this);
        titleLabel_->setObjectName(QStringLiteral("titleLabel"));
        titleLabel_->setAlignment(Qt::AlignCenter);
        QPalette pal = titleLabel_->palette();
        pal.setColor(QPalette::All, QPalette::WindowText, Qt::green);
        titleLabel_->setPalette(pal);
    }
    closeButton_ = fixedButton(this, "closebutton");
}

void TitleBarFrame::CreateLayout()
{
    const int edition = currentEdition();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    // Only edition 2 creates topSubLogo_, which gets a row of its own above the main row.
    if (topSubLogo_) {
        auto* top = new QHBoxLayout;
        top->setContentsMargins(20, 20, 10, 0);
        top->addWidget(topSubLogo_);
        top->addStretch();
        outer->addLayout(top);
    }

    auto* row = new QHBoxLayout;
    row->setContentsMargins(20, 0, 10, 0);
    if (mainWindowMode_) {
        if (logo_)
            row->addWidget(logo_);
        // The stretches share the spare width and so decide where subLogo_ ends up. In edition 34
        // the factors are 1 and 50 before it and 1 after it, so of 52 spare pixels 51 go to its
        // left and it sits near the info button.
        if (!editionIn({20, 35, 42}))
            row->addStretch(1);
        if (editionIn({34, 53}))
            row->addStretch(50);
        if (editionIn({37, 38, 39}))
            row->addStretch(1);
        if (subLogo_)
            row->addWidget(subLogo_);
        // Together with the stretches around this block, editions 37, 38 and 39 have two equal
        // shares before the sub logo and two after it, plus 100 fixed pixels on the right.
        // setSpacing applies to the whole row, including the widgets already added.
        if (editionIn({37, 38, 39})) {
            row->addStretch(1);
            row->addSpacing(100);
            row->setSpacing(20);
        }
        // Without this stretch the sub logo of edition 33 stands directly beside the info button.
        if (edition != 33)
            row->addStretch(1);
        if (editionIn({20, 42})) {
            row->addWidget(languageButton_);
            row->addWidget(searchProtoButton_);
        }
        row->addWidget(infoButton_);
        minButton_->hide();
        if (editionIn({34, 53})) {
            maxButton_->hide();
            restoreButton_->hide();
        }
        closeButton_->hide();
    } else {
        row->addStretch(1);
        row->addWidget(closeButton_);
    }
    outer->addLayout(row);
}

void TitleBarFrame::CreateConnection()
{
    if (mainWindowMode_) {
        // Both pointers are null outside editions 20, 34, 42 and 53. Qt runs connections in the
        // order they were made, so a click first swaps the two buttons in OnRestore and then emits
        // Restore.
        for (QToolButton* b : {restoreButton_, maxButton_}) {
            if (!b)
                continue;
            connect(b, &QToolButton::clicked, this, &TitleBarFrame::OnRestore);
            connect(b, &QToolButton::clicked, this, &TitleBarFrame::Restore);
        }
        // Emitting RestoreOrMax swaps the buttons without emitting Restore, for a change of window
        // state that did not start with a click here.
        connect(this, &TitleBarFrame::RestoreOrMax, this, &TitleBarFrame::OnRestore);
        if (editionIn({20, 42})) {
            connect(infoButton_, &QToolButton::clicked, this, &TitleBarFrame::ShowAboutWindow);
            connect(searchProtoButton_, &QToolButton::clicked, this, &TitleBarFrame::ShowSearchProtoWindow);
        } else {
            connect(infoButton_, &QToolButton::clicked, this, &TitleBarFrame::OnBtnInfo);
        }
        if (languageButton_)
            connect(languageButton_, &QToolButton::clicked, this, &TitleBarFrame::OnBtnInfo);
        connect(aboutEntry_, &QAction::triggered, this, &TitleBarFrame::ShowAboutWindow);
        connect(minButton_, &QToolButton::clicked, this, &TitleBarFrame::MinReqest);
        // The connections are made on the menus and not on the single actions. That is why
        // rebuildItems can delete and recreate the actions without connecting anything again.
        connect(languageMenu_, &QMenu::triggered, this, &TitleBarFrame::ChangeLanguage);
        connect(protocolMenu_, &QMenu::triggered, this, &TitleBarFrame::ChangeProtocol);
        if (searchProtoMenu_)
            connect(searchProtoMenu_, &QMenu::triggered, this, &TitleBarFrame::ChangeSearchProto);
    }
    connect(closeButton_, &QToolButton::clicked, this, &TitleBarFrame::OnBtnClose);
}

// Menu items are rebuilt, never edited: the old actions are deleted and new ones made from the
// current catalogue.
void TitleBarFrame::rebuildItems(QMenu* menu, QList<QAction*>& items, const QStringList& texts,
                                 const QVector<bool>& checked)
{
    // Reached with null for the search menu in every edition but 42; items then keeps its content.
    if (!menu)
        return;
    // The list is the only record of the old actions, so they are deleted before it is cleared.
    // Pointers to them taken earlier, for instance through languageItems(), are invalid from here
    // on.
    for (QAction* a : items) {
        menu->removeAction(a);
        delete a;
    }
    items.clear();
    for (int i = 0; i < texts.size(); ++i) {
        auto* a = new QAction(texts.at(i), menu);
        a->setCheckable(true);
        // value() gives false for a missing position, so a checked list shorter than texts leaves
        // the remaining items unmarked.
        a->setChecked(checked.value(i));
        menu->addAction(a);
        items.append(a);
    }
}

// Item i stands for position i in offeredLanguages, and currentLanguage is compared as such a
// position. ChangeLanguage relies on the same numbering when it hands the position back.
void TitleBarFrame::buildLanguageItems()
{
    const WZAppSetting* s = appSetting();
    QStringList texts;
    QVector<bool> checked;
    for (int i = 0; i < s->offeredLanguages.size(); ++i) {
        texts << LoadStringFromID(languageTextId(i));
        checked << (i == s->currentLanguage);
    }
    rebuildItems(languageMenu_, languageItems_, texts, checked);
}

// Here the mark is set by protocol value and not by position. With protocols {1, 0} and
// currentProtocol 0 the texts are 238 and 239, and the second item is checked.
void TitleBarFrame::buildProtocolItems()
{
    const WZAppSetting* s = appSetting();
    QStringList texts;
    QVector<bool> checked;
    for (int value : s->protocols) {
        texts << LoadStringFromID(value == 0 ? 239 : 238);
        checked << (value == s->currentProtocol);
    }
    rebuildItems(protocolMenu_, protocolItems_, texts, checked);
}

// Exactly one of the two items is marked: the first for protocolForSearch 0, the second for any
// other value.
void TitleBarFrame::buildSearchProtoItems()
{
    const bool first = appSetting()->protocolForSearch == 0;
    rebuildItems(searchProtoMenu_, searchProtoItems_, {LoadStringFromID(305), LoadStringFromID(306)},
                 {first, !first});
}

// Runs at the end of construction and again on each text event, so whatever it does must bear
// repeating. It does not touch the dialog title: whoever called SetTitle has to pass the new
// wording after a language change.
void TitleBarFrame::InitText()
{
    appSetting()->PushWindowObject(this);
    if (minButton_)
        minButton_->setToolTip(LoadStringFromID(8));
    if (closeButton_)
        closeButton_->setToolTip(LoadStringFromID(9));
    if (protocolEntry_)
        protocolEntry_->setText(LoadStringFromID(136));

    if (editionIn({20, 42})) {
        if (maxButton_)
            maxButton_->setToolTip(LoadStringFromID(164));
        if (restoreButton_)
            restoreButton_->setToolTip(LoadStringFromID(165));
        if (searchProtoButton_)
            searchProtoButton_->setText(LoadStringFromID(10));
        if (infoButton_)
            infoButton_->setText(LoadStringFromID(7));
        if (languageButton_)
            languageButton_->setText(LoadStringFromID(88));
    } else {
        if (languageEntry_)
            languageEntry_->setText(LoadStringFromID(88));
        if (aboutEntry_)
            aboutEntry_->setText(LoadStringFromID(7));
        if (menu_)
            menu_->setTitle(LoadStringFromID(88));
    }
    // An empty list is left alone. That is the case in dialog mode, which has no menus at all, and
    // for the search items outside edition 42.
    if (!languageItems_.isEmpty())
        buildLanguageItems();
    if (!protocolItems_.isEmpty())
        buildProtocolItems();
    if (!searchProtoItems_.isEmpty())
        buildSearchProtoItems();
}

// Does nothing in main-window mode, where there is no title label.
void TitleBarFrame::SetTitle(const QString& title)
{
    if (!titleLabel_)
        return;
    titleLabel_->setText(title);
    // These are lower limits only, so a longer title can still take more room. Editions outside
    // the three lists keep the label's own minimum.
    if (editionIn({0, 20, 30, 40, 42, 61}))
        titleLabel_->setMinimumWidth(150);
    else if (editionIn({16}))
        titleLabel_->setMinimumWidth(120);
    else if (editionIn({57, 60}))
        titleLabel_->setMinimumWidth(240);
}

void TitleBarFrame::OnBtnInfo()
{
    // In editions 20 and 42 this slot serves languageButton_, since infoButton_ is connected to
    // ShowAboutWindow there.
    if (editionIn({20, 42})) {
        if (languageButton_) {
            // showMenu() returns only once the popup is closed. A language picked in it has by
            // then gone through ChangeLanguage, so the two captions are loaded again afterwards.
            languageButton_->showMenu();
            languageButton_->setText(LoadStringFromID(88));
        }
        if (infoButton_)
            infoButton_->setText(LoadStringFromID(7));
        return;
    }
    if (!infoButton_ || !menu_)
        return;
    infoButton_->showMenu();

    // The protocol submenu is rebuilt after each popup so that it opens fresh the next time.
    menu_->removeAction(aboutEntry_);
    if (languageEntry_)
        menu_->removeAction(languageEntry_);
    menu_->removeAction(protocolEntry_);
    for (QAction* a : protocolItems_)
        protocolMenu_->removeAction(a);
    protocolEntry_->setMenu(nullptr);
    delete protocolMenu_;
    protocolMenu_ = new QMenu(this);
    connect(protocolMenu_, &QMenu::triggered, this, &TitleBarFrame::ChangeProtocol);
    for (QAction* a : protocolItems_) {
        a->setParent(protocolMenu_);
        protocolMenu_->addAction(a);
    }
    protocolEntry_->setMenu(protocolMenu_);
    menu_->addAction(protocolEntry_);
    if (languageEntry_)
        menu_->addAction(languageEntry_);
    menu_->addAction(aboutEntry_);
}

void TitleBarFrame::OnBtnClose()
{
    emit CloseRequest(-1);
}

// Shows one button of the pair and hides the other, then flips the flag, so two calls restore the
// starting state. The flag says which button comes next: true means maxButton_. With either button
// missing the flag stays untouched.
void TitleBarFrame::OnRestore()
{
    if (!restoreButton_ || !maxButton_)
        return;
    if (restoreToggle_) {
        restoreButton_->hide();
        maxButton_->show();
    } else {
        maxButton_->hide();
        restoreButton_->show();
    }
    restoreToggle_ = !restoreToggle_;
}

// The position in languageItems_ is what ReloadLanguage receives. An action that is not in the
// list gives -1 and is ignored.
void TitleBarFrame::ChangeLanguage(QAction* action)
{
    const int p = languageItems_.indexOf(action);
    if (p < 0)
        return;
    // The items share no exclusive group, and Qt toggles a checkable action before it reports the
    // click. Setting all marks by hand clears the old one and puts back the mark of an item that
    // was already chosen.
    for (QAction* a : languageItems_)
        a->setChecked(a == action);
    // Position 2 of the language menu gets a font of its own in editions 20 and 42. The font is
    // set before ReloadLanguage so that it is in force when captions in the new language are
    // measured.
    if (editionIn({20, 42}) && p == 2) {
        QFont font;
        font.setFamily(QStringLiteral("Meiryo"));
        QApplication::setFont(font);
    } else {
        QApplication::setFont(Singleton<IFontConfig>::instance()->GetGlobalFont());
    }
    appSetting()->ReloadLanguage(p);
}

void TitleBarFrame::ChangeProtocol(QAction* action)
{
    const int p = protocolItems_.indexOf(action);
    if (p < 0)
        return;
    for (QAction* a : protocolItems_)
        a->setChecked(a == action);
    // The argument is the position in the menu, not the protocol value: with protocols {1, 0} the
    // first item passes 0.
    appSetting()->SwitchProtocol(p);
}

// Edition 20 has the button but no menu, so a click there only reloads the caption; edition 42
// opens the menu first.
void TitleBarFrame::ShowSearchProtoWindow()
{
    if (!editionIn({20, 42}) || !searchProtoButton_)
        return;
    if (searchProtoMenu_)
        searchProtoButton_->showMenu();
    searchProtoButton_->setText(LoadStringFromID(10));
}

void TitleBarFrame::ChangeSearchProto(QAction* action)
{
    const int p = searchProtoItems_.indexOf(action);
    if (p < 0)
        return;
    for (QAction* a : searchProtoItems_)
        a->setChecked(a == action);
    appSetting()->SwitchSearchProtocol(p);
}

// The first matching test wins, and editions without a branch get the last return. Being static,
// it needs no title bar, only the settings and the catalogue.
QString TitleBarFrame::aboutText()
{
    const QString version = appSetting()->version;
    const QString nl = QStringLiteral("\n");
    if (editionIn({0, 47, 61}))
        return LoadStringFromID(3) + version;
    if (editionIn({43, 44}))
        return LoadStringFromID(0) + nl + nl + LoadStringFromID(3) + version;
    if (editionIn({32}))
        return LoadStringFromID(2) + LoadStringFromID(0) + nl + nl + LoadStringFromID(3) + QStringLiteral("1.0.0.00");
    if (editionIn({57}))
        return LoadStringFromID(3) + version + nl + nl + LoadStringFromID(296);
    if (editionIn({60})) {
        // This edition's text is HTML, so catalogue texts are escaped to keep a "<" or "&" from
        // being read as markup. The link text is used twice, as target and as visible text. One
        // arg() call with three values replaces all places in one pass, so a "%1" inside a text is
        // not expanded.
        const QString link = LoadStringFromID(296).toHtmlEscaped();
        return QStringLiteral("<h1><font size=\"3\">%1</font></h1><h2><font size=\"3\">%2</font></h2>"
                              "<h3><a href=\"%3\">%3</a></h3>")
            .arg(LoadStringFromID(0).toHtmlEscaped(), (LoadStringFromID(3) + version).toHtmlEscaped(), link);
    }
    if (editionIn({10, 16, 27})) {
        // Customer editions frame the body with rules; their wording stays in the catalogue.
        const QString rule(32, QLatin1Char('-'));
        return rule + nl + LoadStringFromID(2) + LoadStringFromID(0) + nl + LoadStringFromID(3) + version + nl + rule;
    }
    return LoadStringFromID(2) + LoadStringFromID(0) + nl + nl + LoadStringFromID(3) + version;
}

void TitleBarFrame::ShowAboutWindow()
{
    auto* box = new WZMessageBox(aboutText(), this, MsgBoxNoButton, MsgBoxAbout);
    box->setStyleSheet(QStringLiteral("border:none;"));
    // Edition 57 uses title 295, edition 16 uses 126, and the rest share 7, the caption of the
    // about entry.
    const int titleId = editionIn({57}) ? 295 : editionIn({16}) ? 126 : 7;
    {
        BaseDialog dialog(box, LoadStringFromID(titleId), this);
        if (editionIn({54}))
            dialog.setStyleSheet(QStringLiteral("border:1px solid rgb(240, 240, 240);"));
        else if (editionIn({58}))
            dialog.setStyleSheet(QStringLiteral("border:1px solid rgb(243,108,33);"));
        else
            dialog.setStyleSheet(QStringLiteral("border:1px solid rgb(134, 134, 134);"));
        // exec() blocks until the dialog is closed. The box is deleted while the dialog still
        // exists: a Qt child that is deleted first leaves its parent's list, so the dialog's
        // destructor cannot delete it a second time.
        dialog.exec();
        delete box;
    }
}

// Language changes arrive here as an event; events that isTextEvent does not recognise are
// dropped.
void TitleBarFrame::customEvent(QEvent* event)
{
    if (isTextEvent(event))
        InitText();
}

void TitleBarFrame::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        dragging_ = true;
        // Kept in the frame's own coordinates, as the grip point for the whole drag.
        pressPos_ = event->pos();
    }
    event->ignore();
}

void TitleBarFrame::mouseMoveEvent(QMouseEvent* event)
{
    // The result is the screen position for the frame's top left corner that keeps the grip point
    // under the pointer: pressed at (30, 10) with the pointer now at (530, 210), it is (500, 200).
    // The test matters because mouse tracking also delivers moves with no button pressed.
    if (dragging_)
        emit TitleMoveRequest(event->globalPos() - pressPos_);
    event->ignore();
}

void TitleBarFrame::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        dragging_ = false;
    // As in the other two handlers, ignore() passes the event on to the parent widget.
    event->ignore();
}
