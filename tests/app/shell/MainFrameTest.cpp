/*
 * Drives a real MainFrame through its tool bar, title bar and synthetic mouse events, and checks
 * the visible page, the filter, the texts and the window geometry. Tests get their window from
 * build(), which selects an edition, shows the window and waits for its first search to end.
 * click() waits in the same way, because a disabled tool bar would swallow the next click. Window
 * tests send events straight to the widget and read the result at once, while language and
 * protocol tests first let the queued events run.
 */
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QHeaderView>
#include <QDesktopWidget>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSlider>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <optional>

#include "HoverButton.h"
#include "MainFrame.h"
#include "MainWindowFixture.h"
#include "OSDConfig.h"
#include "OperationPageFrame.h"
#include "SearchFrame.h"
#include "CheckBoxTableView.h"
#include "TitleBarFrame.h"
#include "ToolBarFrame.h"

namespace main_frame_test {

namespace {

using TB = ToolBarFrame;

// Holds one window at a time. The pointer that build() returns is borrowed and dies with window_,
// at the latest in TearDown().
class MainFrameTest : public AppFixture {
protected:
    void SetUp() override
    {
        if (!networkIsolated())
            GTEST_SKIP() << "the main window searches the network: needs root for a private namespace";
    }

    // Selects the edition before the window is constructed, by forceEdition() or, with force
    // false, by loadEdition(). The tests that check texts or the saved configuration use the
    // second way.
    MainFrame* build(int edition, bool force = true)
    {
        if (force)
            forceEdition(edition);
        else
            loadEdition(edition);
        // The new window is constructed before reset() deletes a previous one. A test that builds
        // several must therefore empty window_ itself first, or two windows exist for a moment.
        window_.reset(new MainFrame);
        window_->show();
        waitForSearchEnd();
        return window_.get();
    }

    void TearDown() override
    {
        // The window goes first, before the style sheet changes and before the base fixture cleans
        // up. After a skipped SetUp() the pointer is null and this does nothing.
        window_.reset();
        if (styled_)
            qApp->setStyleSheet(QString());
        AppFixture::TearDown();
    }

    // The tool's own style sheet and shipped texts, as the tool starts with them.
    void useShippedLook()
    {
        // Call this before build(), so that the window is created under the style sheet and with
        // the shipped texts. A failed assertion here leaves only this helper, which is why callers
        // wrap it in ASSERT_NO_FATAL_FAILURE.
        QFile qss(QStringLiteral(":/qss/Resource/JTDeviceTool.qss"));
        ASSERT_TRUE(qss.open(QIODevice::ReadOnly));
        qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
        styled_ = true;
        shippedLanguages_ = true;
    }

    // A search (the window's first, or the search button's) disables the tool bar until it ends.
    void waitForSearchEnd()
    {
        // Gives up after 1000 waits of 10 ms, about ten seconds, without reporting a failure. The
        // caller's own checks then run against a tool bar that is still disabled.
        for (int i = 0; i < 1000 && !window_->toolBar()->pageButton(ToolBarFrame::BtnSearch)->isEnabled(); ++i)
            QTest::qWait(10);
        QApplication::processEvents();
    }

    void click(int button)
    {
        // QAbstractButton::click() does nothing on a disabled button, but it does work on a hidden
        // one. Tests that need the button to be on screen check isVisible() themselves.
        window_->toolBar()->pageButton(button)->click();
        waitForSearchEnd();
    }

    std::unique_ptr<MainFrame> window_;
    // The style sheet belongs to the application, not to the window, so it would carry over into
    // later tests if TearDown() did not clear it.
    bool styled_ = false;
};

// Every column of the view shows its whole header text; a stretched last section takes what room
// is left, whatever its text.
void expectWholeHeaderTexts(CheckBoxTableView* view, const std::string& where)
{
    QHeaderView* header = view->horizontalHeader();
    // The last section on screen is found by its visual position and turned into a logical index,
    // since the loop and the model count logically. -1 matches no column, so nothing is skipped
    // when the last section does not stretch.
    const int stretched = header->stretchLastSection() ? header->logicalIndex(header->count() - 1) : -1;
    for (int c = 0; c < header->count(); ++c) {
        if (header->isSectionHidden(c) || c == stretched)
            continue;
        // sectionSizeHint() is the width the header needs for its text under the current style and
        // font.
        EXPECT_GE(view->columnWidth(c), header->sectionSizeHint(c))
            << where << " " << view->model()->headerData(c, Qt::Horizontal).toString().toStdString();
    }
}

// The filter a page last received: a stand-in page keeps it itself, a page built on the
// operation page frame in its table model.
struct PageFilter {
    int column;
    QString text;
    int filterColumn() const { return column; }
    QString filterText() const { return text; }
};
// Reads the filter back from the page's table model. A page that is not an OperationPageFrame
// gives nullopt, and callers then leave out their filter checks for it.
std::optional<PageFilter> pageFilter(MainFrame* w, int index)
{
    if (auto* f = qobject_cast<OperationPageFrame*>(w->page(index)))
        return PageFilter{f->model()->getFilterColumn(), f->model()->getFilterText()};
    return std::nullopt;
}

// Delivers the event at once, so its effect can be checked on the next line. The global position
// is worked out from where the widget is now. A drag that moves the window has to fix its global
// positions beforehand and builds its own events instead.
void sendMouse(QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, local, w->mapToGlobal(local), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

TEST_F(MainFrameTest, StackHoldsTheSixteenPagesInOrder)
{
    MainFrame* w = build(5);
    // Compared with the exact class name of each page, and the position in this list is the page
    // index that the other tests use, for example 1 for UpgradeFrame and 9 for OSDConfig.
    const char* classes[] = {"SearchFrame",      "UpgradeFrame",        "LoginFrame",    "DeviceInfoFrame",
                             "ImportExportFrame", "ExportExcel",        "ExtranetsearchFrame", "ChangePassword",
                             "StreamConfigFrame", "OSDConfig",          "RecoveryDevice", "InitialDevice",
                             "RebootDevice",      "ChangeDevice",       "DeveloperPage", "AutoUpgrade"};
    ASSERT_EQ(w->pageStack()->count(), 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_STREQ(w->page(i)->metaObject()->className(), classes[i]);
        EXPECT_EQ(w->page(i)->parentWidget(), w->pageStack());
    }
    EXPECT_EQ(w->pageStack()->currentIndex(), 0);
    EXPECT_EQ(w->titleBar()->height(), 50);
    EXPECT_GE(w->minimumWidth(), 1);
}

TEST_F(MainFrameTest, PageButtonsSwitchPages)
{
    MainFrame* w = build(0);
    // The window opens on page 0, so the search button comes last. Placed first, its click would
    // pass without any change of page.
    const struct {
        int button;
        int page;
    } cases[] = {{TB::BtnUpgrade, 1},        {TB::BtnConfig, 2},         {TB::BtnStreamConfig, 8},
                 {TB::BtnOSDConfig, 9},      {TB::BtnRecoveryDevice, 10}, {TB::BtnInitialDevice, 11},
                 {TB::BtnExportExcel, 5},    {TB::BtnImportExport, 4},   {TB::BtnChangePassword, 7},
                 {TB::BtnRebootDevice, 12},  {TB::BtnSearch, 0}};
    for (const auto& c : cases) {
        click(c.button);
        EXPECT_EQ(w->pageStack()->currentIndex(), c.page) << TB::buttonName(c.button);
        EXPECT_TRUE(w->toolBar()->pageButton(c.button)->isChecked());
    }
}

TEST_F(MainFrameTest, ConfigPageStartsLoginEachTimeItIsShown)
{
    MainFrame* w = build(5);
    QObject* login = w->page(MainFrame::PageLogin);
    // The page is held as a plain QObject, so the signal is named by its signature string. The spy
    // must exist before the first click to count it.
    QSignalSpy loginSignal(login, SIGNAL(IsLoginFrame()));
    click(TB::BtnConfig);
    // Leaving the page in between makes the second click a new showing.
    click(TB::BtnSearch);
    click(TB::BtnConfig);
    EXPECT_EQ(loginSignal.count(), 2);
    QSignalSpy toLogin(w, &MainFrame::ToLoginFrame);
    w->IsLoginframe();
    EXPECT_EQ(toLogin.count(), 1);
}

TEST_F(MainFrameTest, FilterReachesTheCurrentPage)
{
    MainFrame* w = build(0);
    ToolBarFrame* tb = w->toolBar();
    // Typed while the search page is current, so the upgrade page can only get this text when it
    // is switched to.
    tb->filterEdit()->setText(QStringLiteral("192.168"));
    click(TB::BtnUpgrade);
    EXPECT_EQ(w->filterTargetIndex(), MainFrame::PageUpgrade);
    EXPECT_EQ(tb->filterCombo()->currentIndex(), 0);
    if (auto p = pageFilter(w, MainFrame::PageUpgrade)) {
        EXPECT_EQ(p->filterColumn(), 1);
        EXPECT_EQ(p->filterText(), QStringLiteral("192.168"));
    }

    // Entry 0 stood for column 1 and entry 2 stands for column 3. The text set next must arrive
    // together with the new column.
    tb->filterCombo()->setCurrentIndex(2);
    tb->filterEdit()->setText(QStringLiteral("cam"));
    if (auto p = pageFilter(w, MainFrame::PageUpgrade)) {
        EXPECT_EQ(p->filterColumn(), 3);
        EXPECT_EQ(p->filterText(), QStringLiteral("cam"));
    }

    // Switching pages selects the first filter entry again; the text carries over.
    click(TB::BtnRebootDevice);
    EXPECT_EQ(tb->filterCombo()->currentIndex(), 0);
    if (auto p = pageFilter(w, MainFrame::PageRebootDevice)) {
        EXPECT_EQ(p->filterColumn(), 1);
        EXPECT_EQ(p->filterText(), QStringLiteral("cam"));
    }

    // The configuration page takes no filter: typing there changes no page.
    click(TB::BtnConfig);
    EXPECT_EQ(w->filterTargetIndex(), -1);
    tb->filterEdit()->setText(QStringLiteral("other"));
    // Goes through all the pages, so a text sent to a page that is not current would be found too.
    for (int i = 0; i < 16; ++i)
        if (auto p = pageFilter(w, i)) {
            EXPECT_NE(p->filterText(), QStringLiteral("other")) << i;
        }
}

// One row of the table below: in this edition, on the page this button opens, the filter entry
// comboIndex must search the table column given last.
struct ColumnCase {
    int edition;
    int button;
    int comboIndex;
    int column;
};

class FilterColumns : public MainFrameTest, public ::testing::WithParamInterface<ColumnCase> {};

TEST_P(FilterColumns, ColumnFollowsPageAndEdition)
{
    const ColumnCase& c = GetParam();
    MainFrame* w = build(c.edition);
    // The page has to be opened before the entry is chosen, because switching pages puts the
    // filter back to its first entry.
    click(c.button);
    // A click also works on a hidden button, so this makes sure that the edition really offers the
    // page.
    ASSERT_TRUE(w->toolBar()->pageButton(c.button)->isVisible());
    // Stops before choosing an entry that this edition's list does not have.
    ASSERT_LT(c.comboIndex, w->toolBar()->filterCombo()->count());
    w->toolBar()->filterCombo()->setCurrentIndex(c.comboIndex);
    EXPECT_EQ(w->filterColumnForPage(w->toolBar()), c.column);
    if (auto p = pageFilter(w, w->filterTargetIndex())) {
        EXPECT_EQ(p->filterColumn(), c.column);
    }
}

// The same entry can mean different columns. Entry 3 on the search page is column 5 in edition 0
// but column 6 in editions 40 and 43, and on the upgrade page of edition 5 it is column 4.
INSTANTIATE_TEST_SUITE_P(
    Editions, FilterColumns,
    ::testing::Values(ColumnCase{0, TB::BtnSearch, 0, 1}, ColumnCase{0, TB::BtnSearch, 2, 4},
                      ColumnCase{0, TB::BtnSearch, 3, 5}, ColumnCase{0, TB::BtnSearch, 4, 7},
                      ColumnCase{43, TB::BtnSearch, 3, 6}, ColumnCase{40, TB::BtnSearch, 3, 6},
                      ColumnCase{43, TB::BtnUpgrade, 3, 6}, ColumnCase{5, TB::BtnUpgrade, 3, 4},
                      ColumnCase{0, TB::BtnExportExcel, 4, 7}, ColumnCase{43, TB::BtnExportExcel, 1, 3},
                      ColumnCase{43, TB::BtnStreamConfig, 1, 3}, ColumnCase{0, TB::BtnStreamConfig, 2, 3},
                      ColumnCase{46, TB::BtnInitialDevice, 4, 6}, ColumnCase{43, TB::BtnRebootDevice, 3, 5},
                      ColumnCase{23, TB::BtnExtranetSearch, 4, 7}, ColumnCase{40, TB::BtnChangeDevice, 3, 5},
                      ColumnCase{43, TB::BtnChangePassword, 2, 4}, ColumnCase{0, TB::BtnRecoveryDevice, 3, 4}),
    [](const auto& info) {
        // GoogleTest wants unique names made of letters, digits and underscores. Edition, button
        // and entry together tell the rows apart, so a new row must differ in at least one of
        // them.
        return "Edition" + std::to_string(info.param.edition) + TB::buttonName(info.param.button) + "Entry" +
               std::to_string(info.param.comboIndex);
    });

TEST_F(MainFrameTest, HoverChoicesOpenTheirPages)
{
    MainFrame* w = build(33);
    HoverButton* hover = w->toolBar()->hoverButton();
    // The click opens the choices, and the dialog is then looked up as a child of the button.
    hover->click();
    QWidget* pop = hover->findChild<QDialog*>();
    ASSERT_NE(pop, nullptr);
    // The buttons are addressed by their order in the dialog: 0 opens the login page, 1 the stream
    // page and 2 the OSD page. They are taken backwards here so that each click changes the page.
    pop->findChildren<QPushButton*>()[2]->click();
    EXPECT_EQ(w->pageStack()->currentIndex(), MainFrame::PageOSDConfig);
    EXPECT_EQ(w->filterTargetIndex(), MainFrame::PageOSDConfig);
    pop->findChildren<QPushButton*>()[1]->click();
    EXPECT_EQ(w->pageStack()->currentIndex(), MainFrame::PageStreamConfig);
    pop->findChildren<QPushButton*>()[0]->click();
    EXPECT_EQ(w->pageStack()->currentIndex(), MainFrame::PageLogin);
    EXPECT_EQ(w->filterTargetIndex(), -1);
}

TEST_F(MainFrameTest, ProtocolChoiceHidesOtherButtonsOnlyOnSearchPage)
{
    MainFrame* w = build(13);
    ToolBarFrame* tb = w->toolBar();
    EXPECT_TRUE(tb->protocolCombo()->isVisible());
    // Entry 1 leaves the filter with a single entry and hides the upgrade button, and entry 0 must
    // bring the button back.
    tb->protocolCombo()->setCurrentIndex(1);
    waitForSearchEnd();
    EXPECT_FALSE(tb->pageButton(TB::BtnUpgrade)->isVisible());
    EXPECT_EQ(tb->filterCombo()->count(), 1);
    tb->protocolCombo()->setCurrentIndex(0);
    waitForSearchEnd();
    EXPECT_TRUE(tb->pageButton(TB::BtnUpgrade)->isVisible());

    // Other pages hide the selector; the search button shows it again.
    click(TB::BtnDeviceInfo);
    EXPECT_FALSE(tb->protocolCombo()->isVisible());
    click(TB::BtnSearch);
    EXPECT_TRUE(tb->protocolCombo()->isVisible());
}

TEST_F(MainFrameTest, LanguageMenuSwitchesEveryVisibleTextAtOnce)
{
    MainFrame* w = build(5, false);
    // Collects the texts anew on each call, so the lists before and after the switch also show
    // widgets that appeared or vanished. Empty labels and buttons are left out, while combo
    // entries and menu actions are all taken.
    const auto texts = [w] {
        QStringList t;
        for (QLabel* l : visibleChildren<QLabel>(w))
            if (!l->text().isEmpty())
                t << l->text();
        for (QAbstractButton* b : visibleChildren<QAbstractButton>(w))
            if (!b->text().isEmpty())
                t << b->text();
        for (QComboBox* c : visibleChildren<QComboBox>(w))
            for (int i = 0; i < c->count(); ++i)
                t << c->itemText(i);
        // Closed menus are not visible, so their actions are gathered from all the menus of the
        // window.
        for (QMenu* m : w->findChildren<QMenu*>())
            for (QAction* a : m->actions())
                t << a->text();
        return t;
    };
    const QStringList before = texts();
    ASSERT_FALSE(before.isEmpty());
    // In these test languages each text starts with a letter for its language, E or G. A text that
    // is not translated, or that misses the switch, fails by its first letter.
    for (const QString& t : before)
        EXPECT_TRUE(t.startsWith('E')) << qPrintable(t);

    TitleBarFrame* bar = w->titleBar();
    bar->ChangeLanguage(bar->languageItems()[1]);
    QApplication::processEvents();
    const QStringList after = texts();
    // Equal counts catch a text that became empty, which the check of the first letters could not
    // see.
    EXPECT_EQ(after.size(), before.size());
    for (const QString& t : after)
        EXPECT_TRUE(t.startsWith('G')) << qPrintable(t);
    // The choice must also have been written to the configuration, not only shown.
    EXPECT_TRUE(configText().contains("cursel=\"1\""));
}

TEST_F(MainFrameTest, ProtocolMenuSwitchesProtocolAndKeepsToolBarChoices)
{
    MainFrame* w = build(5, false);
    // Chosen before the protocol changes, because entry 0 would look the same whether the choice
    // was kept or reset.
    w->toolBar()->filterCombo()->setCurrentIndex(2);
    TitleBarFrame* bar = w->titleBar();
    bar->ChangeProtocol(bar->protocolItems()[1]);
    QApplication::processEvents();
    EXPECT_EQ(setting()->currentProtocol, 1);
    EXPECT_TRUE(configText().contains("curpro=\"1\""));
    EXPECT_TRUE(bar->protocolItems()[1]->isChecked());
    EXPECT_EQ(w->toolBar()->filterCombo()->currentIndex(), 2);
}

// The maximised window leaves the window manager room for its title bar (and close button) and
// its border inside the available area: the window with its frame fits, centred.
void expectFitsWithFrame(const QWidget* w, const QRect& avail)
{
    const QRect f = w->frameGeometry();
    // Without a frame the two rectangles are equal and the checks below would prove nothing about
    // the room for the title bar.
    ASSERT_NE(f, w->geometry()) << "the platform reports a frame";
    EXPECT_TRUE(avail.contains(f)) << f.x() << "," << f.y() << " " << f.width() << "x" << f.height();
    // QRect's right() and bottom() are the last pixels inside, so both differences count the free
    // pixels on their side. Equal values mean the window is centred to the pixel.
    EXPECT_EQ(f.left() - avail.left(), avail.right() - f.right());
    EXPECT_EQ(f.top() - avail.top(), avail.bottom() - f.bottom());
    // A small centred window would pass the checks above, so the height must also exceed nine
    // tenths of the available area.
    EXPECT_GT(w->height(), avail.height() * 9 / 10);
}

TEST_F(MainFrameTest, OpensMaximisedAndTogglesToCentredNormal)
{
    MainFrame* w = build(5);
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(w->isMaximised());
    expectFitsWithFrame(w, avail);
    // Six tenths of the available area, cut down to whole pixels: 1366 x 0.6 = 819.6 gives 819.
    EXPECT_EQ(w->minimumSize(), QSize(int(avail.width() * 0.6), int(avail.height() * 0.6)));

    // Changes the size while the window still counts as maximised, so the toggle has to bring back
    // a geometry saved earlier and not this one.
    w->resize(avail.width() - 200, avail.height() - 100);
    w->ShowNormalOrMax();  // saved geometry is restored and centred
    EXPECT_FALSE(w->isMaximised());
    const QRect desk = QApplication::desktop()->geometry();
    // Centred in the whole desktop rather than the available area, and computed from the size
    // without the frame. With a desktop 1920 wide and a window 1200 wide, x is 360.
    EXPECT_EQ(w->pos(), QPoint((desk.width() - w->width()) / 2, (desk.height() - w->height()) / 2));
    w->ShowNormalOrMax();
    expectFitsWithFrame(w, avail);
}

// Under the tool's style sheet every column header of the search tables shows its whole text, in
// both shipped languages.
TEST_F(MainFrameTest, SearchTableHeadersShowTheirWholeText)
{
    ASSERT_NO_FATAL_FAILURE(useShippedLook());
    MainFrame* w = build(5, false);
    auto* page = qobject_cast<SearchFrame*>(w->page(MainFrame::PageSearch));
    ASSERT_NE(page, nullptr);
    expectWholeHeaderTexts(page->m_pNormalView, "normal");
    expectWholeHeaderTexts(page->m_pOnvifView, "onvif");
    setting()->ReloadLanguage(1);
    // The language change and the new column widths may still be queued. Without this the old
    // widths would be measured.
    QApplication::sendPostedEvents();
    expectWholeHeaderTexts(page->m_pNormalView, "normal, German");
}

// Edition 23's tool bar and its IP-range page show every caption whole, in both languages.
TEST_F(MainFrameTest, Edition23ShowsWholeCaptions)
{
    ASSERT_NO_FATAL_FAILURE(useShippedLook());
    MainFrame* w = build(23, false);
    // Confirms that the edition was really loaded, since the captions of another one would make
    // the test meaningless.
    ASSERT_EQ(setting()->edition, 23);
    click(TB::BtnExtranetSearch);
    auto* page = qobject_cast<OperationPageFrame*>(w->page(MainFrame::PageExtranetSearch));
    ASSERT_NE(page, nullptr);
    for (int language : {0, 1}) {
        setting()->ReloadLanguage(language);
        QApplication::sendPostedEvents();
        // Handling the posted events can queue further layout work, which has to finish before
        // widths are compared.
        QApplication::processEvents();
        for (int b : {TB::BtnRecoveryDevice, TB::BtnChangePassword, TB::BtnExtranetSearch}) {
            QPushButton* button = w->toolBar()->pageButton(b);
            EXPECT_GE(button->width(), button->sizeHint().width())
                << TB::buttonName(b) << " '" << button->text().toStdString() << "' language " << language;
        }
        expectWholeHeaderTexts(page->tableView(), "language " + std::to_string(language));
    }
}

// Every shown tool-bar caption keeps clear of its button's edges, whatever the edition's width
// table gives (a caption longer than the table's maximum widened the button to the bare text).
TEST_F(MainFrameTest, ToolBarCaptionsKeepClearOfTheButtonEdges)
{
    ASSERT_NO_FATAL_FAILURE(useShippedLook());
    constexpr int kClearance = 4;  // pixels on each side, at least
    for (int edition : {5, 23, 33, 40}) {
        MainFrame* w = build(edition, false);
        for (int language : {0, 1}) {
            setting()->ReloadLanguage(language);
            QApplication::sendPostedEvents();
            QApplication::processEvents();
            for (int b = 0; b < TB::PageButtonCount; ++b) {
                QPushButton* button = w->toolBar()->pageButton(b);
                // A hidden button need not have been laid out, so its width says nothing.
                if (!button->isVisible())
                    continue;
                // Measured with the button's own font, which the style sheet may have changed. A
                // caption 60 pixels wide needs a button of at least 60 + 2 * 4 = 68.
                const int text = button->fontMetrics().horizontalAdvance(button->text());
                EXPECT_GE(button->width(), text + 2 * kClearance)
                    << "edition " << edition << " " << TB::buttonName(b) << " '" << button->text().toStdString()
                    << "' language " << language;
            }
        }
        // The window has to go before the texts it uses are released, and before the next build()
        // constructs another one.
        window_.reset();
        UnInitXmlLanguage();
    }
}

TEST_F(MainFrameTest, Editions20And40OpenInNormalGeometry)
{
    // These editions skip the maximised start that other tests see with editions 5 and 34.
    for (int edition : {20, 40}) {
        MainFrame* w = build(edition);
        EXPECT_FALSE(w->isMaximised()) << edition;
        window_.reset();
        UnInitXmlLanguage();
    }
}

TEST_F(MainFrameTest, EdgeBandRegionsAndCursors)
{
    MainFrame* w = build(5);
    const int W = w->width();
    const int H = w->height();
    // Positions are local to the window, whose last pixels are W - 1 and H - 1. The points reach 5
    // pixels into the band, and where two edges meet the corner must win over either edge: (5, H -
    // 3) is bottom left, not bottom.
    const struct {
        QPoint p;
        MainFrame::ResizeRegion region;
        Qt::CursorShape shape;
    } cases[] = {{{0, 0}, MainFrame::RegionTopLeft, Qt::SizeFDiagCursor},
                 {{100, 3}, MainFrame::RegionTop, Qt::SizeVerCursor},
                 {{W - 1, 5}, MainFrame::RegionTopRight, Qt::SizeBDiagCursor},
                 {{W - 2, 200}, MainFrame::RegionRight, Qt::SizeHorCursor},
                 {{W - 5, H - 5}, MainFrame::RegionBottomRight, Qt::SizeFDiagCursor},
                 {{100, H - 1}, MainFrame::RegionBottom, Qt::SizeVerCursor},
                 {{5, H - 3}, MainFrame::RegionBottomLeft, Qt::SizeBDiagCursor},
                 {{2, 200}, MainFrame::RegionLeft, Qt::SizeHorCursor}};
    for (const auto& c : cases) {
        EXPECT_EQ(w->getResizeRegion(c.p), c.region) << c.p.x() << "," << c.p.y();
        // A move without a button is enough to change the cursor.
        sendMouse(w, QEvent::MouseMove, c.p, Qt::NoButton, Qt::NoButton);
        EXPECT_EQ(w->cursor().shape(), c.shape);
        EXPECT_TRUE(w->resizeCursorShown());
    }
    // Any move inside the inner rectangle, seen by any object, restores the arrow.
    sendMouse(w->pageStack(), QEvent::MouseMove, {50, 50}, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(w->cursor().shape(), Qt::ArrowCursor);
    EXPECT_FALSE(w->resizeCursorShown());
}

TEST_F(MainFrameTest, HeaderDragMovesWindow)
{
    MainFrame* w = build(5);
    w->ShowNormalOrMax();
    const QPoint start = w->pos();
    // Kept from before the drag. The window moves under the pointer, so asking mapToGlobal() again
    // for each event would add the distance already moved.
    const QPoint origin = w->mapToGlobal(QPoint(0, 0));
    const auto drag = [w, origin](QEvent::Type t, QPoint local, Qt::MouseButton b, Qt::MouseButtons bs) {
        QMouseEvent e(t, local, origin + local, b, bs, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    };
    drag(QEvent::MouseButtonPress, {200, 20}, Qt::LeftButton, Qt::LeftButton);
    // The first move after the press decides, by its own position, between move and resize.
    drag(QEvent::MouseMove, {201, 21}, Qt::NoButton, Qt::LeftButton);
    EXPECT_TRUE(w->isMoving());
    drag(QEvent::MouseMove, {230, 60}, Qt::NoButton, Qt::LeftButton);
    // The distance counts from the press, not from the first move: 230 - 200 = 30 and 60 - 20 =
    // 40.
    EXPECT_EQ(w->pos(), start + QPoint(30, 40));
    drag(QEvent::MouseButtonRelease, {230, 60}, Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(w->isMoving());

    // A press below the header moves nothing.
    const QPoint here = w->pos();
    // Taken again, because the drag above has moved the window.
    const QPoint origin2 = w->mapToGlobal(QPoint(0, 0));
    // The first point is sent as the press and the other two as moves with the button held.
    for (QPoint p : {QPoint(200, 300), QPoint(201, 301), QPoint(260, 330)}) {
        QMouseEvent e(p == QPoint(200, 300) ? QEvent::MouseButtonPress : QEvent::MouseMove, p, origin2 + p,
                      p == QPoint(200, 300) ? Qt::LeftButton : Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }
    EXPECT_EQ(w->pos(), here);
    EXPECT_FALSE(w->isMoving());
    // Ends the press, so that no button is left down.
    sendMouse(w, QEvent::MouseButtonRelease, {260, 330}, Qt::LeftButton, Qt::NoButton);
}

TEST_F(MainFrameTest, EdgeDragResizesWithinLimits)
{
    MainFrame* w = build(5);
    // The normal width must lie more than 100 pixels above the minimum, because the two drags
    // below take away 60 and 40 and both have to be accepted.
    w->ShowNormalOrMax();
    const QRect g0 = w->geometry();

    // Right edge: 60 px narrower.
    sendMouse(w, QEvent::MouseMove, {g0.width() - 2, 200}, Qt::NoButton, Qt::NoButton);
    sendMouse(w, QEvent::MouseButtonPress, {g0.width() - 2, 200}, Qt::LeftButton, Qt::LeftButton);
    // The press point on the screen, from which the later positions are measured whatever the
    // window does meanwhile.
    const QPoint from = w->mapToGlobal(QPoint(g0.width() - 2, 200));
    // Still inside the edge band, so this first move settles on resizing. The long move that
    // follows lands outside the band and could not do so.
    QMouseEvent step(QEvent::MouseMove, QPoint(g0.width() - 1, 200), from + QPoint(1, 0), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &step);
    QMouseEvent drag(QEvent::MouseMove, QPoint(g0.width() - 62, 200), from - QPoint(60, 0), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &drag);
    EXPECT_TRUE(w->isResizing());
    // Measured from the press at width - 2, so the one pixel step in between adds nothing.
    EXPECT_EQ(w->width(), g0.width() - 60);
    EXPECT_EQ(w->height(), g0.height());
    sendMouse(w, QEvent::MouseButtonRelease, {g0.width() - 62, 200}, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(w->cursor().shape(), Qt::ArrowCursor);

    // Left edge: dragging right shrinks and moves; a drag to the minimum or below is ignored.
    const QRect g1 = w->geometry();
    const QPoint p1 = w->pos();
    sendMouse(w, QEvent::MouseMove, {2, 200}, Qt::NoButton, Qt::NoButton);
    sendMouse(w, QEvent::MouseButtonPress, {2, 200}, Qt::LeftButton, Qt::LeftButton);
    const QPoint left = w->mapToGlobal(QPoint(2, 200));
    QMouseEvent leftStep(QEvent::MouseMove, QPoint(1, 200), left - QPoint(1, 0), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
    QApplication::sendEvent(w, &leftStep);
    QMouseEvent shrink(QEvent::MouseMove, QPoint(42, 200), left + QPoint(40, 0), Qt::NoButton, Qt::LeftButton,
                       Qt::NoModifier);
    QApplication::sendEvent(w, &shrink);
    EXPECT_EQ(w->width(), g1.width() - 40);
    // The left edge follows the pointer by 40 while the right edge stays: x grows by as much as
    // the width shrinks.
    EXPECT_EQ(w->x(), p1.x() + 40);
    const QRect g2 = w->geometry();
    // Asks for a width of 0. The geometry must stay as the last accepted move left it, not jump to
    // the minimum.
    QMouseEvent tooFar(QEvent::MouseMove, QPoint(2000, 200), left + QPoint(g1.width(), 0), Qt::NoButton,
                       Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &tooFar);
    EXPECT_EQ(w->geometry(), g2);
    sendMouse(w, QEvent::MouseButtonRelease, {42, 200}, Qt::LeftButton, Qt::NoButton);
}

TEST_F(MainFrameTest, HeaderDoubleClickToggles)
{
    MainFrame* w = build(34);
    QSignalSpy dbl(w, &MainFrame::Doubleclicked);
    ASSERT_TRUE(w->isMaximised());
    // At x 2 the point lies in the header's height but also in the left edge band, so it must not
    // toggle.
    sendMouse(w, QEvent::MouseButtonDblClick, {2, 20}, Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(w->isMaximised());
    sendMouse(w, QEvent::MouseButtonDblClick, {200, 20}, Qt::RightButton, Qt::RightButton);
    EXPECT_TRUE(w->isMaximised());
    sendMouse(w, QEvent::MouseButtonDblClick, {200, 20}, Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(w->isMaximised());
    // One signal for three double clicks: the edge and the right button must neither toggle nor
    // emit.
    EXPECT_EQ(dbl.count(), 1);
}

TEST_F(MainFrameTest, PressOnOsdSliderJumpsToPoint)
{
    MainFrame* w = build(0);
    click(TB::BtnOSDConfig);
    auto* osd = qobject_cast<OSDConfig*>(w->page(MainFrame::PageOSDConfig));
    ASSERT_NE(osd, nullptr);
    QSlider* s = osd->getDateSldY();
    // A known range and a start at 0 make the expected value depend only on the point pressed.
    s->setRange(0, 200);
    s->setValue(0);
    const QPoint at(s->width() / 4, s->height() / 2);
    sendMouse(s, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    sendMouse(s, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    // The value follows the share of the width: a slider 130 wide is pressed at 32, and 200 * 32 /
    // 130 = 49.2 gives 49. The tolerance of 1 allows for different rounding.
    EXPECT_NEAR(s->value(), int(200.0 * at.x() / s->width()), 1);
}

}  // namespace
}  // namespace main_frame_test
