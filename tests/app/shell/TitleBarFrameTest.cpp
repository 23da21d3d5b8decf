/*
 * Builds title bars for different editions, as a main window's or a dialog's, and checks their
 * buttons, logos, menus, drags and about box. A test sets the edition first, because what the bar
 * creates depends on it, and then finds the child widgets by object name. Expected texts are
 * looked up by number in the language catalogue. After a change of language or protocol, the
 * shared settings or the saved configuration are checked, and the bar's posted events are
 * delivered before its menu items are looked at again.
 */
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>

#include "BaseDialog.h"
#include "MainWindowFixture.h"
#include "TitleBarFrame.h"

namespace {

class TitleBarTest : public AppFixture {};

QStringList actionTexts(QMenu* menu)
{
    QStringList t;
    for (QAction* a : menu->actions())
        t << a->text();
    return t;
}

// Button names are separated by single spaces and may stand in any order, since both sides are
// sorted before comparing. The menu entries are compared in their order.
struct HeaderCase {
    int edition;
    QString existing;  // object names of the tool buttons that exist
    QString shown;     // of those, the ones shown with the bar
    QStringList menu;  // entries of the main menu
};

class TitleBarEditions : public AppFixture, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(TitleBarEditions, HeaderButtonsAndMenuFollowEdition)
{
    const HeaderCase& c = GetParam();
    forceEdition(c.edition);
    // isVisible() is true only when the parents are shown too, so the bar sits in a host that is
    // shown. The host owns the bar and deletes it.
    QWidget host;
    auto* bar = new TitleBarFrame(&host, true);
    host.show();

    QStringList existing;
    QStringList shown;
    // Hidden buttons still count as existing. For edition 5 three buttons are found, but only
    // aboutbutton is visible.
    for (QToolButton* b : bar->findChildren<QToolButton*>()) {
        existing << b->objectName();
        if (b->isVisible())
            shown << b->objectName();
    }
    existing.sort();
    shown.sort();
    QStringList wantExisting = c.existing.split(' ');
    QStringList wantShown = c.shown.split(' ');
    wantExisting.sort();
    wantShown.sort();
    EXPECT_EQ(existing, wantExisting);
    EXPECT_EQ(shown, wantShown);
    EXPECT_EQ(actionTexts(bar->mainMenu()), c.menu);
    EXPECT_EQ(bar->objectName(), QStringLiteral("TitleBarFrame"));
}

INSTANTIATE_TEST_SUITE_P(
    Editions, TitleBarEditions,
    ::testing::Values(
        HeaderCase{5, "aboutbutton minbutton closebutton", "aboutbutton", {enu(136), enu(88), enu(7)}},
        HeaderCase{51, "aboutbutton minbutton closebutton", "aboutbutton", {enu(136), enu(7)}},
        HeaderCase{20, "aboutbtn minbutton restorebutton languagebutton maxbutton searchbutton closebutton",
                   "aboutbtn restorebutton languagebutton searchbutton", {enu(136)}},
        HeaderCase{42, "aboutbtn minbutton restorebutton languagebutton maxbutton searchbutton closebutton",
                   "aboutbtn restorebutton languagebutton searchbutton", {enu(136)}},
        HeaderCase{34, "aboutbutton minbutton restorebutton maxbutton closebutton", "aboutbutton maxbutton",
                   {enu(136), enu(88), enu(7)}},
        HeaderCase{53, "aboutbutton minbutton restorebutton maxbutton closebutton", "aboutbutton maxbutton",
                   {enu(136), enu(88), enu(7)}}),
    [](const auto& info) { return "Edition" + std::to_string(info.param.edition); });

TEST_F(TitleBarTest, LogosByEdition)
{
    // The flags say whether each label exists at all, not whether it is visible. Edition 2, for
    // example, has the logo and the top sub-logo but no plain sub-logo.
    const struct {
        int edition;
        bool logo, sub, top;
    } cases[] = {{5, true, false, false}, {2, true, false, true}, {33, true, true, false},
                 {20, false, true, false}, {42, false, true, false}, {37, true, true, false}};
    for (const auto& c : cases) {
        forceEdition(c.edition);
        TitleBarFrame bar(nullptr, true);
        EXPECT_EQ(bar.findChild<QLabel*>("logo") != nullptr, c.logo) << c.edition;
        EXPECT_EQ(bar.findChild<QLabel*>("subLogo") != nullptr, c.sub) << c.edition;
        EXPECT_EQ(bar.findChild<QLabel*>("topSubLogo") != nullptr, c.top) << c.edition;
        // Pairs with forceEdition(), which runs once for each row here instead of once for the
        // test.
        UnInitXmlLanguage();
    }
}

TEST_F(TitleBarTest, Edition20And42TextButtons)
{
    forceEdition(42);
    TitleBarFrame bar(nullptr, true);
    EXPECT_EQ(bar.findChild<QToolButton*>("aboutbtn")->text(), enu(7));
    EXPECT_EQ(bar.findChild<QToolButton*>("languagebutton")->text(), enu(88));
    EXPECT_EQ(bar.findChild<QToolButton*>("searchbutton")->text(), enu(10));
    EXPECT_EQ(bar.findChild<QToolButton*>("maxbutton")->toolTip(), enu(164));
    EXPECT_EQ(bar.findChild<QToolButton*>("restorebutton")->toolTip(), enu(165));
    ASSERT_EQ(bar.searchProtocolItems().size(), 2);
    EXPECT_EQ(bar.searchProtocolItems()[0]->text(), enu(305));
    EXPECT_TRUE(bar.searchProtocolItems()[0]->isChecked());
    EXPECT_EQ(bar.searchProtocolItems()[1]->text(), enu(306));
    // The button has to open the very menu the bar hands out, not a second one with the same
    // entries.
    EXPECT_EQ(bar.findChild<QToolButton*>("languagebutton")->menu(), bar.languageMenu());

    // Choosing the second search protocol switches protocol and search protocol together.
    bar.ChangeSearchProto(bar.searchProtocolItems()[1]);
    EXPECT_EQ(setting()->protocolForSearch, 1);
    EXPECT_EQ(setting()->currentProtocol, 1);
    // Delivers only the events waiting for this bar, without running an event loop. The check
    // marks are compared after that.
    QApplication::sendPostedEvents(&bar);
    EXPECT_TRUE(bar.searchProtocolItems()[1]->isChecked());
    EXPECT_FALSE(bar.searchProtocolItems()[0]->isChecked());
}

TEST_F(TitleBarTest, RestoreTogglesBetweenRestoreAndMaximise)
{
    forceEdition(34);
    QWidget host;
    auto* bar = new TitleBarFrame(&host, true);
    host.show();
    auto* restore = bar->findChild<QToolButton*>("restorebutton");
    auto* max = bar->findChild<QToolButton*>("maxbutton");
    // Counts the signal from both buttons: one click on maxbutton and one on restorebutton make
    // the 2 expected at the end.
    QSignalSpy restoreSignal(bar, &TitleBarFrame::Restore);
    EXPECT_EQ(max->pos(), QPoint(0, 0));
    EXPECT_EQ(max->size(), QSize(17, 16));
    // Edition 34 starts with maxbutton shown and restorebutton hidden, so this click comes first;
    // each click then swaps the two.
    max->click();
    EXPECT_TRUE(restore->isVisible());
    EXPECT_FALSE(max->isVisible());
    restore->click();
    EXPECT_FALSE(restore->isVisible());
    EXPECT_TRUE(max->isVisible());
    EXPECT_EQ(restoreSignal.count(), 2);
}

TEST_F(TitleBarTest, LanguageMenuReloadsCatalogueAndSavesChoice)
{
    loadEdition(5);
    TitleBarFrame bar(nullptr, true);
    ASSERT_EQ(bar.languageItems().size(), 2);
    EXPECT_EQ(bar.languageItems()[0]->text(), enu(89));
    EXPECT_EQ(bar.languageItems()[1]->text(), enu(90));
    EXPECT_TRUE(bar.languageItems()[0]->isChecked());

    // The item's place in the list is what gets saved: the second item has index 1 and is written
    // as cursel="1".
    bar.ChangeLanguage(bar.languageItems()[1]);
    EXPECT_EQ(LoadStringFromID(7), ger(7));
    EXPECT_TRUE(configText().contains("cursel=\"1\""));
    QApplication::sendPostedEvents(&bar);
    EXPECT_EQ(actionTexts(bar.mainMenu()), (QStringList{ger(136), ger(88), ger(7)}));
    // The items are asked for again instead of kept from before, so the check holds even if the
    // menu was rebuilt with new actions.
    ASSERT_EQ(bar.languageItems().size(), 2);
    EXPECT_TRUE(bar.languageItems()[1]->isChecked());
    EXPECT_EQ(bar.findChild<QToolButton*>("closebutton")->toolTip(), ger(9));

    // An action that is not a language item changes nothing.
    QAction stranger;
    // The saved choice must still be 1 afterwards, neither reset to 0 nor set to some value for an
    // unknown item.
    bar.ChangeLanguage(&stranger);
    EXPECT_TRUE(configText().contains("cursel=\"1\""));
}

TEST_F(TitleBarTest, ProtocolMenuSwitchesAndSavesProtocol)
{
    loadEdition(5);
    TitleBarFrame bar(nullptr, true);
    ASSERT_EQ(bar.protocolItems().size(), 2);
    EXPECT_EQ(bar.protocolItems()[0]->text(), enu(239));
    EXPECT_EQ(bar.protocolItems()[1]->text(), enu(238));
    EXPECT_TRUE(bar.protocolItems()[0]->isChecked());

    // The second item stands for protocol 1, which has to reach both the running settings and the
    // saved file.
    bar.ChangeProtocol(bar.protocolItems()[1]);
    EXPECT_EQ(setting()->currentProtocol, 1);
    EXPECT_TRUE(configText().contains("curpro=\"1\""));
    QApplication::sendPostedEvents(&bar);
    EXPECT_TRUE(bar.protocolItems()[1]->isChecked());
    EXPECT_FALSE(bar.protocolItems()[0]->isChecked());
}

TEST_F(TitleBarTest, DialogBarReportsLeftDragsOnly)
{
    forceEdition(5);
    TitleBarFrame bar(nullptr, false);
    QSignalSpy moved(&bar, &TitleBarFrame::TitleMoveRequest);
    // The event goes straight to the bar, with no real pointer involved. A Qt event starts out
    // accepted, so finding it not accepted means the bar passed it on, and this is checked for
    // presses, moves and releases alike.
    const auto send = [&bar](QEvent::Type t, QPoint local, QPoint global, Qt::MouseButton b, Qt::MouseButtons bs) {
        QMouseEvent e(t, local, global, b, bs, Qt::NoModifier);
        QApplication::sendEvent(&bar, &e);
        EXPECT_FALSE(e.isAccepted());
    };
    send(QEvent::MouseButtonPress, {10, 5}, {110, 105}, Qt::RightButton, Qt::RightButton);
    // A move has no button of its own; which buttons are held is told by the last argument, as in
    // real Qt events.
    send(QEvent::MouseMove, {30, 5}, {130, 105}, Qt::NoButton, Qt::RightButton);
    send(QEvent::MouseButtonRelease, {30, 5}, {130, 105}, Qt::RightButton, Qt::NoButton);
    EXPECT_TRUE(moved.isEmpty());

    send(QEvent::MouseButtonPress, {10, 5}, {110, 105}, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, {40, 25}, {140, 125}, Qt::NoButton, Qt::LeftButton);
    ASSERT_EQ(moved.count(), 1);
    // The signal carries the pointer's global position less the point where the bar was pressed:
    // (140, 125) - (10, 5) = (130, 120). The window's corner placed there keeps the grabbed point
    // under the pointer.
    EXPECT_EQ(moved[0][0].toPoint(), QPoint(130, 120));
    send(QEvent::MouseButtonRelease, {40, 25}, {140, 125}, Qt::LeftButton, Qt::NoButton);
    // With the button up, the earlier press must be forgotten, so the count stays at 1.
    send(QEvent::MouseMove, {50, 25}, {150, 125}, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(moved.count(), 1);
}

TEST_F(TitleBarTest, DialogTitleWidthByEdition)
{
    // The title is the same catalogue entry in every row, so the expected widths differ by edition
    // and not by which text is asked for.
    const struct {
        int edition;
        int width;
    } cases[] = {{0, 150}, {16, 120}, {57, 240}, {5, 100}};
    for (const auto& c : cases) {
        forceEdition(c.edition);
        TitleBarFrame bar(nullptr, false);
        bar.SetTitle(enu(6));
        EXPECT_EQ(bar.titleLabel()->text(), enu(6));
        EXPECT_EQ(bar.titleLabel()->width(), c.width) << c.edition;
        UnInitXmlLanguage();
    }
}

struct AboutCase {
    int edition;
    QString body;
};

class AboutBox : public AppFixture, public ::testing::WithParamInterface<AboutCase> {};

// The text comes from a static function, so the body can be checked without building a bar or
// opening the dialog.
TEST_P(AboutBox, BodyByEdition)
{
    forceEdition(GetParam().edition);
    EXPECT_EQ(TitleBarFrame::aboutText(), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(Editions, AboutBox,
                         ::testing::Values(AboutCase{0, "E3V9.8"}, AboutCase{47, "E3V9.8"},
                                           AboutCase{43, "E0\n\nE3V9.8"}, AboutCase{32, "E2E0\n\nE31.0.0.00"},
                                           AboutCase{57, "E3V9.8\n\nE296"}, AboutCase{5, "E2E0\n\nE3V9.8"}),
                         [](const auto& info) { return "Edition" + std::to_string(info.param.edition); });

TEST_F(TitleBarTest, AboutBoxRunsModallyUntilClosed)
{
    forceEdition(5);
    TitleBarFrame bar(nullptr, true);
    QString title;
    // ShowAboutWindow() blocks until the box is closed, so the closing click is queued beforehand.
    // The timer fires inside the dialog's own event loop, when the box is the active modal widget.
    QTimer::singleShot(0, [&title] {
        auto* dialog = qobject_cast<BaseDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        title = dialog->titleBar()->titleLabel()->text();
        dialog->titleBar()->findChild<QToolButton*>("closebutton")->click();
    });
    bar.ShowAboutWindow();
    // The title is still empty if the timer never reached the dialog, so this also shows that the
    // box was really open.
    EXPECT_EQ(title, enu(7));
}

}  // namespace
