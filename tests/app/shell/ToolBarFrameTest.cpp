/*
 * Builds real ToolBarFrame objects under many editions and checks what a user would see: the page
 * buttons and their order, their widths, the filter and protocol entries, the hover pop-up, and
 * the reaction to language and protocol events. The edition is always set before a bar is
 * constructed, because the constructor lays the bar out for the edition it finds. Table-driven
 * suites hold one struct or pair per case and put the edition in the case name, while the other
 * tests follow one sequence of clicks or events. Texts are compared through enu and ger by
 * catalogue id, so a change of wording does not break a test.
 */
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include "FlowLayout.h"
#include "HoverButton.h"
#include "HoverDialog.h"
#include "MainWindowFixture.h"
#include "ToolBarFrame.h"

namespace tool_bar_frame_test {

namespace {

using TB = ToolBarFrame;

// Walks the layout rather than the child list, so the result is in display order and includes
// hidden buttons. Each item must hold a widget: widget() is null for a spacer and is used here
// unchecked.
QStringList flowNames(ToolBarFrame& bar)
{
    QStringList names;
    for (int i = 0; i < bar.pageFlow()->count(); ++i)
        names << bar.pageFlow()->itemAt(i)->widget()->property("pageButton").toString();
    return names;
}

// The same walk, keeping only what is on screen. QWidget::isVisible is false for a child of a
// window that has not been shown, so the caller must call bar.show() first or the list comes back
// empty.
QStringList visibleButtonNames(ToolBarFrame& bar)
{
    QStringList names;
    for (int i = 0; i < bar.pageFlow()->count(); ++i) {
        QWidget* w = bar.pageFlow()->itemAt(i)->widget();
        if (w->isVisible())
            names << w->property("pageButton").toString();
    }
    return names;
}

// Keeps the entry order, so a comparison fails on a moved entry as well as on a missing one.
QStringList comboTexts(QComboBox* c)
{
    QStringList t;
    for (int i = 0; i < c->count(); ++i)
        t << c->itemText(i);
    return t;
}

// The filter table calls this while googletest registers its cases, before any fixture's SetUp has
// run. The enu helper must therefore work without anything a fixture prepares.
QStringList enuTexts(std::initializer_list<int> ids)
{
    QStringList t;
    for (int id : ids)
        t << enu(id);
    return t;
}

// Adds nothing to AppFixture; it gives the tests without parameters their own suite name.
class ToolBarTest : public AppFixture {};

// Names are separated by exactly one space. The flow string is split without dropping empty parts,
// so a double space would add an empty name and fail the case; an empty hidden string means every
// button in the flow is shown.
struct FlowCase {
    int edition;
    QString flow;    // every button in the flow, in order
    QString hidden;  // buttons in the flow that are not shown
};

class ToolBarFlow : public AppFixture, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(ToolBarFlow, EditionPlacesItsPageButtonsInOrder)
{
    const FlowCase& c = GetParam();
    forceEdition(c.edition);
    ToolBarFrame bar;
    // Without this every child reports itself invisible and the checks on shown buttons would see
    // none.
    bar.show();

    const QStringList flow = c.flow.split(' ');
    EXPECT_EQ(flowNames(bar), flow);
    QStringList shown = flow;
    // Takes the hidden names out of the expectation. Edition 41 lists 11 buttons in its flow and
    // hides ExportExcel, so 10 names must remain visible.
    for (const QString& h : c.hidden.split(' ', Qt::SkipEmptyParts))
        shown.removeAll(h);
    EXPECT_EQ(visibleButtonNames(bar), shown);

    // Every page button not in the flow is hidden; all carry the tab object name.
    const auto tabs = bar.findChildren<QPushButton*>(QStringLiteral("PageTabButton"));
    // findChildren also returns hidden buttons, so the total is the same in each edition. A page
    // button added to the bar under this object name changes this number.
    EXPECT_EQ(tabs.size(), 17);
    int visible = 0;
    for (QPushButton* b : tabs)
        visible += b->isVisible() ? 1 : 0;
    // Comparing the totals catches a button that is visible but outside the flow, which the walk
    // over the layout cannot see. For edition 1 that means 4 visible out of 17. Edition 33 counts
    // its hover button too, so that one also needs the shared object name.
    EXPECT_EQ(visible, shown.size());
    // Search is the first button in each row of the table, so it can serve as the page selected at
    // the start.
    EXPECT_TRUE(bar.pageButton(TB::BtnSearch)->isChecked());
}

// Editions 0 and 61 share this list, so an edit here changes the expectation for both.
const QString kFull0 =
    "Search Upgrade Config StreamConfig OSDConfig RecoveryDevice InitialDevice ExportExcel ImportExport "
    "ChangePassword RebootDevice";

// Each row spells out the complete order because editions differ in more than which buttons they
// have: edition 4 puts ImportExport directly after Config, edition 6 only after InitialDevice.
// Editions 41 and 49 keep ExportExcel in its place in the flow without showing it. The case name
// is built from the edition alone and googletest demands unique names, so an edition can have only
// one row here.
INSTANTIATE_TEST_SUITE_P(
    Editions, ToolBarFlow,
    ::testing::Values(
        FlowCase{0, kFull0, ""}, FlowCase{61, kFull0, ""},
        FlowCase{1, "Search Upgrade Config ChangeDevice", ""},
        FlowCase{2, "Search Upgrade Config", ""}, FlowCase{62, "Search Upgrade Config", ""},
        FlowCase{4, "Search Upgrade Config ImportExport StreamConfig OSDConfig RecoveryDevice InitialDevice "
                    "RebootDevice ChangePassword", ""},
        FlowCase{5, "Search Upgrade Config ImportExport", ""},
        FlowCase{6, "Search Upgrade Config StreamConfig OSDConfig RecoveryDevice InitialDevice ImportExport "
                    "ChangePassword RebootDevice", ""},
        FlowCase{8, "Search Upgrade Config StreamConfig OSDConfig RecoveryDevice InitialDevice ImportExport "
                    "RebootDevice ChangePassword", ""},
        FlowCase{13, "Search Upgrade Config DeviceInfo", ""},
        FlowCase{15, "Search Upgrade Config StreamConfig OSDConfig RecoveryDevice InitialDevice ExportExcel "
                     "ImportExport RebootDevice ChangePassword", ""},
        FlowCase{22, "Search Upgrade Config DeviceInfo StreamConfig", ""},
        FlowCase{23, "Search Upgrade Config StreamConfig OSDConfig RecoveryDevice ExportExcel ImportExport "
                     "ChangePassword InitialDevice RebootDevice ExtranetSearch", ""},
        FlowCase{33, "Search AutoUpgrade Hover RecoveryDevice InitialDevice ImportExport ChangePassword", ""},
        FlowCase{37, "Search Upgrade Config ExportExcel", ""},
        FlowCase{38, "Search Upgrade Config ExportExcel StreamConfig OSDConfig InitialDevice RecoveryDevice "
                     "ImportExport RebootDevice ChangePassword", ""},
        FlowCase{40, "Search Upgrade Config RecoveryDevice ChangeDevice", ""},
        FlowCase{41, "Search Upgrade Config StreamConfig OSDConfig RecoveryDevice InitialDevice ExportExcel "
                     "ImportExport RebootDevice ChangePassword", "ExportExcel"},
        FlowCase{42, "Search Upgrade Config ExtranetSearch", ""},
        FlowCase{44, "Search Upgrade Config ChangePassword ExportExcel ImportExport OSDConfig StreamConfig "
                     "InitialDevice RebootDevice ExtranetSearch", ""},
        FlowCase{45, "Search Upgrade Config StreamConfig OSDConfig RecoveryDevice ImportExport ChangePassword", ""},
        FlowCase{46, "Search Upgrade Config InitialDevice StreamConfig OSDConfig RecoveryDevice ImportExport "
                     "ChangePassword RebootDevice", ""},
        FlowCase{47, "Search Upgrade Config StreamConfig OSDConfig RecoveryDevice ImportExport ChangePassword "
                     "RebootDevice", ""},
        FlowCase{49, "Search Upgrade Config StreamConfig OSDConfig RecoveryDevice InitialDevice ExportExcel "
                     "ImportExport ChangePassword RebootDevice", "ExportExcel"}),
    [](const auto& info) { return "Edition" + std::to_string(info.param.edition); });

// languagePos is written to currentLanguage, which counts positions among the offered languages,
// and button is a ToolBarFrame button index. Equal min and max describe a fixed width, as in
// edition 5, where both are 120.
struct WidthCase {
    int edition;
    int languagePos;
    int button;
    int min;
    int max;
};

class ToolBarWidths : public AppFixture, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(ToolBarWidths, ButtonWidthFollowsEditionAndLanguage)
{
    const WidthCase& c = GetParam();
    forceEdition(c.edition);
    // Set directly on the setting, so no language event is involved. The bar must pick the
    // language up while it is being constructed, which is why this comes before it.
    setting()->currentLanguage = c.languagePos;
    ToolBarFrame bar;
    QPushButton* b = bar.pageButton(c.button);
    EXPECT_EQ(b->minimumWidth(), c.min) << TB::buttonName(c.button);
    EXPECT_EQ(b->maximumWidth(), c.max) << TB::buttonName(c.button);
    // The height is fixed at 38 whatever the edition, language or button, so it is not part of the
    // table.
    EXPECT_EQ(b->minimumHeight(), 38);
    EXPECT_EQ(b->maximumHeight(), 38);
}

// Qt's default maximum for a widget, so a row with this value expects that no upper limit was set.
constexpr int kNoMax = QWIDGETSIZE_MAX;

// Edition 56 shows that the language counts as well: Config is 163 to 240 wide at language
// position 0 but 85 to 180 at position 1. Within one edition and language the buttons may still
// differ, as with Config and OSDConfig in edition 50.
INSTANTIATE_TEST_SUITE_P(
    Editions, ToolBarWidths,
    ::testing::Values(WidthCase{5, 0, TB::BtnSearch, 120, 120}, WidthCase{2, 0, TB::BtnConfig, 120, 120},
                      WidthCase{0, 0, TB::BtnSearch, 85, 110}, WidthCase{0, 0, TB::BtnChangePassword, 117, 150},
                      WidthCase{33, 0, TB::BtnHover, 85, kNoMax}, WidthCase{54, 0, TB::BtnUpgrade, 117, 150},
                      WidthCase{6, 0, TB::BtnRebootDevice, 171, 220}, WidthCase{6, 0, TB::BtnImportExport, 109, 140},
                      WidthCase{6, 0, TB::BtnChangePassword, 101, 130}, WidthCase{23, 0, TB::BtnSearch, 101, 130},
                      WidthCase{29, 0, TB::BtnChangePassword, 101, 150}, WidthCase{58, 0, TB::BtnConfig, 85, 140},
                      WidthCase{43, 0, TB::BtnConfig, 85, 110}, WidthCase{45, 0, TB::BtnSearch, 108, 160},
                      WidthCase{50, 0, TB::BtnConfig, 93, 180}, WidthCase{50, 0, TB::BtnOSDConfig, 109, 200},
                      WidthCase{56, 0, TB::BtnConfig, 163, 240}, WidthCase{56, 0, TB::BtnStreamConfig, 140, 240},
                      WidthCase{56, 0, TB::BtnOSDConfig, 85, 180}, WidthCase{50, 1, TB::BtnChangePassword, 117, 210},
                      WidthCase{56, 1, TB::BtnConfig, 85, 180}, WidthCase{60, 0, TB::BtnExportExcel, 101, 130},
                      WidthCase{60, 0, TB::BtnChangePassword, 117, 150}, WidthCase{61, 0, TB::BtnStreamConfig, 85, 140},
                      WidthCase{61, 0, TB::BtnChangePassword, 101, 130}),
    [](const auto& info) {
        // All three parts are needed for unique names: edition 56 has two rows for Config that
        // differ only in the language position.
        return "Edition" + std::to_string(info.param.edition) + "Language" + std::to_string(info.param.languagePos) +
               TB::buttonName(info.param.button);
    });

// entries is the complete expected list in order, and stream is the argument handed to
// StreamConfigFiter.
struct FilterCase {
    int edition;
    int protocolIndex;
    bool stream;
    QStringList entries;
};

class ToolBarFilter : public AppFixture, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ToolBarFilter, FilterEntriesFollowEditionProtocolAndPage)
{
    const FilterCase& c = GetParam();
    forceEdition(c.edition);
    ToolBarFrame bar;
    QSignalSpy indexChanged(&bar, &ToolBarFrame::FilterIndexChangedRequest);
    bar.protocolCombo()->setCurrentIndex(c.protocolIndex);
    // Moves the selection to the last entry, so that index 0 after the rebuild is a real change
    // wherever the list had more than one entry.
    bar.filterCombo()->setCurrentIndex(bar.filterCombo()->count() - 1);
    bar.StreamConfigFiter(c.stream);
    EXPECT_EQ(comboTexts(bar.filterCombo()), c.entries);
    // A rebuild with live signals falls back to the first entry and reports it.
    EXPECT_EQ(bar.filterCombo()->currentIndex(), 0);
    EXPECT_FALSE(indexChanged.isEmpty());
}

// Edition 5 under protocol 0 has the full list of five. Editions 43 and 44 lack id 33 and edition
// 40 lacks id 34. Protocol 1 cuts edition 5 down to id 32 alone, and with stream set it gives ids
// 32 and 260. Id 32 comes first in each row, so falling back to index 0 always lands on it.
INSTANTIATE_TEST_SUITE_P(Editions, ToolBarFilter,
                         ::testing::Values(FilterCase{5, 0, false, enuTexts({32, 33, 34, 260, 259})},
                                           FilterCase{43, 0, false, enuTexts({32, 34, 260, 259})},
                                           FilterCase{44, 0, false, enuTexts({32, 34, 260, 259})},
                                           FilterCase{40, 0, false, enuTexts({32, 33, 260, 259})},
                                           FilterCase{5, 1, false, enuTexts({32})},
                                           FilterCase{5, 0, true, enuTexts({32, 34, 260})},
                                           FilterCase{5, 1, true, enuTexts({32, 260})}),
                         [](const auto& info) {
                             // The Stream suffix separates rows that agree in edition and
                             // protocol, such as the two for edition 5 under protocol 0.
                             return "Edition" + std::to_string(info.param.edition) + "Protocol" +
                                    std::to_string(info.param.protocolIndex) + (info.param.stream ? "Stream" : "");
                         });

// The pair holds the edition and whether the protocol selector is shown in it.
class ToolBarProtocol : public AppFixture, public ::testing::WithParamInterface<std::pair<int, bool>> {};

TEST_P(ToolBarProtocol, ProtocolSelectorOnlyInItsEditions)
{
    forceEdition(GetParam().first);
    ToolBarFrame bar;
    bar.show();
    EXPECT_EQ(bar.protocolCombo()->isVisible(), GetParam().second);
    EXPECT_EQ(bar.protocolLabel()->isVisible(), GetParam().second);
    // The selector is filled in editions that hide it too, so other code can read its entries
    // without asking for the edition.
    EXPECT_EQ(comboTexts(bar.protocolCombo()), enuTexts({239, 138}));
    // Of the editions listed, only 47 creates the refresh switch; in the others the pointer is
    // null and must be tested before use.
    EXPECT_EQ(bar.refreshSwitch() != nullptr, GetParam().first == 47);
}

// Ten editions show the selector. The four rows with false include 47, the one row that expects a
// refresh switch.
INSTANTIATE_TEST_SUITE_P(Editions, ToolBarProtocol,
                         ::testing::Values(std::make_pair(13, true), std::make_pair(20, true),
                                           std::make_pair(26, true), std::make_pair(34, true),
                                           std::make_pair(36, true), std::make_pair(37, true),
                                           std::make_pair(38, true), std::make_pair(39, true),
                                           std::make_pair(42, true), std::make_pair(53, true),
                                           std::make_pair(0, false), std::make_pair(5, false),
                                           std::make_pair(33, false), std::make_pair(47, false)),
                         [](const auto& info) { return "Edition" + std::to_string(info.param.first); });

TEST_F(ToolBarTest, TextEventsKeepFilterAndProtocolChoice)
{
    forceEdition(13);
    ToolBarFrame bar;
    // Picks an entry other than the first, since a refill that resets the selection to 0 would
    // otherwise go unnoticed.
    bar.filterCombo()->setCurrentIndex(3);
    QSignalSpy protocolChanged(&bar, &ToolBarFrame::ProtocolIndexChangedRequest);
    for (QEvent::Type t : {QEvent::Type(1005), QEvent::Type(1017)}) {
        QEvent e(t);
        // sendEvent delivers before it returns and does not take ownership, so the event can live
        // on the stack and the checks can follow at once.
        QApplication::sendEvent(&bar, &e);
        EXPECT_EQ(bar.filterCombo()->currentIndex(), 3);
        EXPECT_EQ(bar.protocolCombo()->currentIndex(), 0);
    }
    // Rewriting the texts must not look like a choice by the user, so the protocol signal has to
    // stay silent through both events.
    EXPECT_TRUE(protocolChanged.isEmpty());
    // The count shows that the entries were rewritten in place and not appended a second time.
    EXPECT_EQ(bar.filterCombo()->count(), 5);
}

// The selector's first entry says which search it runs, in the title bar's protocol names: the
// multicast search under protocol 0 (and always in editions 22 and 47), the SDK's under protocol 1.
TEST_F(ToolBarTest, FirstProtocolEntryNamesTheSearchItRuns)
{
    forceEdition(13);
    ToolBarFrame bar;
    EXPECT_EQ(bar.protocolCombo()->itemText(0), enu(239));
    setting()->SwitchProtocol(1);
    // SwitchProtocol posts its event instead of sending it. Without this flush the first entry
    // would still carry the old text.
    QApplication::sendPostedEvents(&bar);
    EXPECT_EQ(bar.protocolCombo()->itemText(0), enu(238));
    EXPECT_EQ(bar.protocolCombo()->itemText(1), enu(138));
    // Only the text follows the setting: the setting is now at protocol 1 while the selector stays
    // on its first entry.
    EXPECT_EQ(bar.protocolCombo()->currentIndex(), 0);
    for (int edition : {22, 47}) {
        // Changes the edition under a living bar while protocol 1 is still active, so a return to
        // id 239 can only come from the edition. Assigning the member posts nothing, hence the
        // event sent by hand below.
        setting()->edition = edition;
        QEvent e(QEvent::Type(WZAppSetting::ProtocolChangedEvent));
        QApplication::sendEvent(&bar, &e);
        EXPECT_EQ(bar.protocolCombo()->itemText(0), enu(239)) << edition;
    }
}

TEST_F(ToolBarTest, LanguageChangeRewritesEveryText)
{
    // ReloadLanguage takes a position among the offered languages, and position 1 must lead to the
    // German file for the ger comparisons to hold.
    loadEdition(5);
    ToolBarFrame bar;
    EXPECT_EQ(bar.pageButton(TB::BtnUpgrade)->text(), enu(11));
    setting()->ReloadLanguage(1);
    QApplication::sendPostedEvents(&bar);
    EXPECT_EQ(bar.pageButton(TB::BtnUpgrade)->text(), ger(11));
    EXPECT_EQ(bar.filterLabel()->text(), ger(14));
    EXPECT_EQ(bar.protocolCombo()->itemText(1), ger(138));
    // The fifth entry is id 259, as in the filter table for edition 5 under protocol 0. It shows
    // that the rewrite reaches the end of the list.
    EXPECT_EQ(bar.filterCombo()->itemText(4), ger(259));
}

TEST_F(ToolBarTest, Edition33TextsAndHoverChoices)
{
    forceEdition(33);
    ToolBarFrame bar;
    EXPECT_EQ(bar.pageButton(TB::BtnChangePassword)->text(), enu(13));
    EXPECT_EQ(bar.pageButton(TB::BtnRecoveryDevice)->text(), enu(63));
    // The tool tip has an id of its own and does not repeat the button text, which is id 63.
    EXPECT_EQ(bar.pageButton(TB::BtnRecoveryDevice)->toolTip(), enu(289));
    EXPECT_EQ(bar.pageButton(TB::BtnInitialDevice)->text(), enu(288));
    HoverDialog* pop = bar.hoverButton()->hoverDialog();
    EXPECT_EQ(pop->choice(0)->text(), enu(83));
    EXPECT_EQ(pop->choice(1)->text(), enu(171));
    EXPECT_EQ(pop->choice(2)->text(), enu(180));
    // This name differs from PageTabButton, so the choices in the pop-up are not counted among the
    // 17 page buttons.
    EXPECT_EQ(pop->choice(2)->objectName(), QStringLiteral("PageHoverTabButton"));
}

TEST_F(ToolBarTest, HoverPopupWithoutChoiceKeepsPreviousPage)
{
    forceEdition(33);
    ToolBarFrame bar;
    bar.show();
    HoverButton* hover = bar.hoverButton();
    HoverDialog* pop = hover->hoverDialog();
    // Starts from a page other than Search, so that going back to the previous page can be told
    // apart from falling back to the first one.
    bar.pageButton(TB::BtnRecoveryDevice)->click();
    ASSERT_EQ(bar.currentButton(), bar.pageButton(TB::BtnRecoveryDevice));

    hover->click();
    // The hover button is checked as soon as its pop-up opens, before anything is chosen. Leaving
    // the pop-up has to undo this.
    EXPECT_TRUE(hover->isChecked());
    EXPECT_TRUE(pop->isVisible());
    EXPECT_EQ(pop->size(), QSize(360, 50));

    // Stands for the pointer leaving the pop-up with no choice made. The pop-up must close and
    // both the checked state and currentButton must return to RecoveryDevice; if they disagreed,
    // the bar would mark one page and report another.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(pop, &leave);
    EXPECT_FALSE(pop->isVisible());
    EXPECT_TRUE(bar.pageButton(TB::BtnRecoveryDevice)->isChecked());
    EXPECT_FALSE(hover->isChecked());
    EXPECT_EQ(bar.currentButton(), bar.pageButton(TB::BtnRecoveryDevice));
}

TEST_F(ToolBarTest, HoverChoiceReachesToolBarSignals)
{
    forceEdition(33);
    ToolBarFrame bar;
    bar.show();
    QSignalSpy first(&bar, &ToolBarFrame::OnClickHoverFirstRequest);
    QSignalSpy third(&bar, &ToolBarFrame::OnClickHoverThirdRequest);
    HoverButton* hover = bar.hoverButton();
    hover->click();
    // Choices count from 0, so choice 2 belongs to the third signal.
    hover->hoverDialog()->choice(2)->click();
    EXPECT_EQ(third.count(), 1);
    EXPECT_EQ(hover->getCurrentCheckedIndex(), 2);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(hover->hoverDialog(), &leave);
    // The same Leave event as in the test above, but after a choice: now the hover button stays
    // the current one.
    EXPECT_EQ(bar.currentButton(), hover);

    // Another page button clears the pop-up's choice.
    bar.pageButton(TB::BtnSearch)->click();
    // -1 means that no choice is checked.
    EXPECT_EQ(hover->hoverDialog()->getCurrentChecked(), -1);
    // Checked before SetManualClickExtConfig below, which selects choice 0, so this covers only
    // the clicks made so far.
    EXPECT_EQ(first.count(), 0);

    // Selects the first choice from code, without opening the pop-up or clicking in it; the hover
    // button must end up checked just as after a click.
    bar.SetManualClickExtConfig();
    EXPECT_TRUE(hover->isChecked());
    EXPECT_EQ(hover->getCurrentCheckedIndex(), 0);
}

TEST_F(ToolBarTest, DisablingLeavesLabelsAndRefreshSwitchUsable)
{
    // Edition 47 is needed because the refresh switch, used below without a null check, exists
    // there.
    forceEdition(47);
    ToolBarFrame bar;
    bar.setWidgetEnable(false);
    // Relies on BtnHover being the highest button index; a button numbered after it would not be
    // covered.
    for (int b = 0; b <= TB::BtnHover; ++b)
        EXPECT_FALSE(bar.pageButton(b)->isEnabled()) << TB::buttonName(b);
    EXPECT_FALSE(bar.filterEdit()->isEnabled());
    EXPECT_FALSE(bar.filterCombo()->isEnabled());
    EXPECT_FALSE(bar.protocolCombo()->isEnabled());
    EXPECT_TRUE(bar.filterLabel()->isEnabled());
    EXPECT_TRUE(bar.protocolLabel()->isEnabled());
    // In Qt a disabled parent disables all its children, so setWidgetEnable must act on the single
    // widgets. Disabling the bar itself would take the labels and this switch down with it.
    EXPECT_TRUE(bar.refreshSwitch()->isEnabled());
    bar.setWidgetEnable(true);
    EXPECT_TRUE(bar.pageButton(TB::BtnSearch)->isEnabled());
}

TEST_F(ToolBarTest, RefreshSwitchRunsTheRefreshTimer)
{
    forceEdition(47);
    ToolBarFrame bar;
    bar.show();
    EXPECT_EQ(bar.refreshLabel()->text(), enu(262));
    // Creating the bar must not start the timer, even in the edition that has the switch.
    EXPECT_FALSE(setting()->IsTimerRunning());
    bar.refreshSwitch()->click();
    EXPECT_TRUE(setting()->IsTimerRunning());
    // The second click must stop the timer, which shows that the switch toggles and also leaves no
    // timer running after the test.
    bar.refreshSwitch()->click();
    EXPECT_FALSE(setting()->IsTimerRunning());
}

TEST_F(ToolBarTest, ProtocolChoiceShowsOrHidesOtherButtons)
{
    forceEdition(13);
    ToolBarFrame bar;
    bar.show();
    bar.showOtherButton(false);
    // Search has to survive, and the names come from the visible list because a hidden button may
    // keep its place in the flow. Showing the others again must restore the original order.
    EXPECT_EQ(visibleButtonNames(bar), QStringList{"Search"});
    bar.showOtherButton(true);
    EXPECT_EQ(visibleButtonNames(bar), QString("Search Upgrade Config DeviceInfo").split(' '));
}

TEST_F(ToolBarTest, EditionObjectNamesOfFilterWidgets)
{
    forceEdition(54);
    {
        ToolBarFrame bar;
        // findChild matches the name exactly and returns null when nothing fits, so these odd
        // spellings have to agree letter for letter with the ones set in the bar.
        EXPECT_EQ(bar.findChild<QLabel*>("FilterLable"), bar.filterLabel());
        EXPECT_EQ(bar.findChild<QLineEdit*>("FilterEdit"), bar.filterEdit());
        EXPECT_EQ(bar.findChild<QComboBox*>("FilterCombo"), bar.filterCombo());
    }
    // The first bar is already destroyed here, so the second one is built from scratch for edition
    // 10 and its other set of object names.
    setting()->edition = 10;
    ToolBarFrame bar;
    EXPECT_EQ(bar.findChild<QLineEdit*>("ToolBarEdit"), bar.filterEdit());
    EXPECT_EQ(bar.findChild<QComboBox*>("ToolBarCombox"), bar.filterCombo());
    EXPECT_EQ(bar.filterEdit()->size(), QSize(100, 25));
}

TEST_F(ToolBarTest, DestroyedToolBarIsReportedToSearchThreads)
{
    forceEdition(5);
    // Created on the heap so that the test decides when the destructor runs.
    auto* bar = new ToolBarFrame;
    setting()->LockTerminateStatu();
    EXPECT_FALSE(setting()->GetToolBarFrameTerminate());
    setting()->UnlockTerminateStatu();
    // Deleted between the two locked sections, so a destructor that takes the lock itself can get
    // it.
    delete bar;
    setting()->LockTerminateStatu();
    EXPECT_TRUE(setting()->GetToolBarFrameTerminate());
    // Puts the flag back to the value the test found at its start.
    setting()->SetToolBarFrameTerminate(false);
    setting()->UnlockTerminateStatu();
}

}  // namespace
}  // namespace tool_bar_frame_test
