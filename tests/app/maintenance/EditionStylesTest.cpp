// The editions' looks of the pages' input rows, offscreen: each page started in editions 54, 57, 58
// and 59 (and one without a look of its own) shows its labels in the edition's colour in every
// colour group, names its edits, combos and group boxes for the edition's style sheet, and the OSD
// page carries the style sheets of edition 57.
#include "ChangePassword.h"
#include "ImportExportFrame.h"
#include "InitialDevice.h"
#include "OSDConfig.h"
#include "RebootDevice.h"
#include "RecoveryDevice.h"
#include "SearchFrame.h"
#include "Singleton.h"
#include "StreamConfigFrame.h"
#include "UpgradeFrame.h"
#include "WZAppSetting.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QPalette>
#include <QSlider>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace {

// The colours the editions give, as the pages' descriptions list them.
const QColor kLight(240, 240, 240);
const QColor kGrey(138, 138, 138);
const QColor kRed(222, 31, 38);
const QColor kOrange(243, 108, 33);

// One row of the table that the first test walks. An empty list still checks something:
// expectNames then demands that no widget at all carries the style name, so a page listed without
// combos must not have a "FilterCombo" in edition 54.
struct PageCase {
    const char* page;
    std::function<std::unique_ptr<QWidget>()> make;
    QStringList labels;     // coloured in editions 54, 57, 58 and 59
    QStringList groups;     // coloured in editions 57, 58 and 59; named "GroupInfo" in 54
    QStringList edits;      // named "FilterEdit" in edition 54
    QStringList combos;     // named "FilterCombo" in edition 54
    bool swapped = false;   // editions 58 and 59 take each other's colour
    QList<int> colouredIn{54, 57, 58, 59};
};

// Defers the construction of the page to the call, so the test can set the edition first and gets
// a new page for each one.
template <typename Page>
std::function<std::unique_ptr<QWidget>()> maker()
{
    return [] { return std::unique_ptr<QWidget>(new Page); };
}

// Gives the colour a listed label must have, or nullopt when it must have no palette of its own.
// Edition 5 is not in colouredIn and gives nullopt; edition 58 gives kRed, but kOrange for the
// initialisation page, whose row sets swapped.
std::optional<QColor> expectedColour(const PageCase& c, int edition)
{
    if (!c.colouredIn.contains(edition))
        return std::nullopt;
    switch (edition) {
    case 54: return kLight;
    case 57: return kGrey;
    case 58: return c.swapped ? kOrange : kRed;
    case 59: return c.swapped ? kRed : kOrange;
    default: return std::nullopt;
    }
}

void expectColour(const QWidget* page, const QString& name, const std::optional<QColor>& colour)
{
    const auto* w = page->findChild<const QWidget*>(name);
    // The fatal assertion leaves only this function, before the null pointer is used; the caller
    // goes on with its next name.
    ASSERT_NE(w, nullptr) << qPrintable(name);
    // Qt sets WA_SetPalette on a widget given a palette of its own, so a colour merely inherited
    // from the parent does not count here.
    if (!colour) {
        EXPECT_FALSE(w->testAttribute(Qt::WA_SetPalette)) << qPrintable(name) << " has a palette of its own";
        return;
    }
    // A palette keeps a separate colour for each group, and a label coloured for the active group
    // alone would change its look once its window is inactive or disabled.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        EXPECT_EQ(w->palette().color(group, QPalette::WindowText), *colour)
            << qPrintable(name) << " in colour group " << group;
}

// In edition 54 the widgets carry `styleName` in place of their own names; elsewhere their own.
void expectNames(const QWidget* page, const QStringList& names, const QString& styleName, bool renamed)
{
    // The comparison works both ways: a renamed widget must no longer be found under its own name,
    // and one that keeps its name must be found.
    for (const QString& name : names)
        EXPECT_EQ(page->findChild<const QWidget*>(name) == nullptr, renamed) << qPrintable(name);
    // The count catches renamed widgets missing from the list. The upgrade page lists three edits,
    // so edition 54 must show exactly three "FilterEdit" widgets and the other editions none.
    EXPECT_EQ(page->findChildren<const QWidget*>(styleName).size(), renamed ? names.size() : 0)
        << qPrintable(styleName);
}

// The edition lives in a process-wide singleton, so each test puts back the value it found;
// TearDown also runs after a fatal assertion.
class EditionStyles : public ::testing::Test {
protected:
    void SetUp() override { saved_ = Singleton<WZAppSetting>::instance()->edition; }
    void TearDown() override { Singleton<WZAppSetting>::instance()->edition = saved_; }

private:
    int saved_ = 0;
};

// Builds each of the nine pages in five editions and checks label colours, then names.
TEST_F(EditionStyles, PagesShowTheColoursAndNamesOfTheirEdition)
{
    const QStringList osdLabels{"m_pLabUserName", "m_pLabPassword", "m_pLabChnName", "m_pLabX",
                                "m_pLabY",        "m_pLabDateX",    "m_pLabdateY"};
    const QStringList osdEdits{"m_pEditUserName", "m_pEditPassword",  "m_pEditChnName", "m_pEditXvalue",
                               "m_pEditYValue",   "m_pEditDateXvalue", "m_pEditdateYValue"};
    // The values follow the field order of PageCase; the trailing true of the initialisation row
    // is swapped.
    const std::vector<PageCase> cases{
        {"upgrade", maker<UpgradeFrame>(), {"m_pLabelFile", "m_pLabelUserName", "m_pLabelPassword"}, {},
         {"m_pEditFilePath", "m_pEditUserName", "m_pEditPassword"}, {}},
        {"initialisation", maker<InitialDevice>(),
         {"m_pLableUserName", "m_pLabelPwd", "m_pLabelConfirmPwd", "m_pLabelSyncIPCPwd", "m_pLabelSetMode"}, {},
         {"m_pEditUserName", "m_pEditPwd", "m_pEditConfirmPwd", "m_pEditSyncIPCPwd"}, {"m_pComSetMode"}, true},
        {"reboot", maker<RebootDevice>(), {"m_pLabelUser", "m_pLablePwd"}, {}, {"m_pEditUser", "m_pEditPwd"}, {}},
        {"import and export", maker<ImportExportFrame>(), {"m_pLabelUserName", "m_pLabelPassword", "m_pLabelEncode"},
         {}, {"m_pEditUserName", "m_pEditPassword"}, {"m_pComEncode"}},
        {"stream and time", maker<StreamConfigFrame>(), {"m_pLabUserName", "m_pLabPassword"}, {},
         {"m_pEditUserName", "m_pEditPassword"}, {"m_pStreamComBox"}},
        {"OSD", maker<OSDConfig>(), osdLabels, {"m_pGroupUserInfo", "m_pGroupOSDInfo"}, osdEdits, {}},
        {"password", maker<ChangePassword>(),
         {"m_pLabelUserName", "m_pLabelPassword", "m_pLabelNewPWD", "m_pLabelConfirmPWD"}, {},
         {"m_pEditUserName", "m_pEditPassword", "m_pEditNewPWD", "m_pEditConfirmPWD"}, {}},
        {"restore defaults", maker<RecoveryDevice>(), {"m_pLabelUserName", "m_pLabelPassword"}, {},
         {"m_pEditUserName", "m_pEditPassword"}, {}},
        {"search", maker<SearchFrame>(),
         {"m_pLabelUserName", "m_pLabelPassword", "m_pLableIP", "m_pLabelMediaPort", "m_pLabelWebPort",
          "m_pLabelGateway", "m_pLabelNetMask", "m_pLabelNetWorkMode"},
         {"m_pGroupUserInfo", "m_pGroupDevInfo"},
         {"m_pEditIP", "m_pEditPort", "m_pEditWebPort", "m_pEditNetMask", "m_pEditGateway", "m_pEditUserName",
          "m_pEditPassword"},
         {"m_pComNetMode"}},
    };
    for (const PageCase& c : cases) {
        // Edition 5 stands for those without a look of their own: no label palette and no renamed
        // widget.
        for (const int edition : {5, 54, 57, 58, 59}) {
            SCOPED_TRACE(std::string(c.page) + " page, edition " + std::to_string(edition));
            // This must come before make(), because the page is built under the edition set at
            // that moment.
            Singleton<WZAppSetting>::instance()->edition = edition;
            const std::unique_ptr<QWidget> page = c.make();
            const auto colour = expectedColour(c, edition);
            for (const QString& name : c.labels)
                expectColour(page.get(), name, colour);
            // In edition 54 the group boxes answer to "GroupInfo", so looking them up by their own
            // names would fail; expectNames below covers them there.
            if (edition != 54) {
                for (const QString& name : c.groups)
                    expectColour(page.get(), name, colour);
            }
            const bool renamed = edition == 54;
            expectNames(page.get(), c.edits, QStringLiteral("FilterEdit"), renamed);
            expectNames(page.get(), c.combos, QStringLiteral("FilterCombo"), renamed);
            expectNames(page.get(), c.groups, QStringLiteral("GroupInfo"), renamed);
        }
    }
}

// This label stays uncoloured in editions 54, 58 and 59, unlike the page's other labels, so it
// cannot join the table above.
TEST_F(EditionStyles, RestorePageShowsItsDeviceTypeLabelGreyInEdition57Only)
{
    for (const int edition : {0, 54, 57, 58, 59, 60}) {
        SCOPED_TRACE("edition " + std::to_string(edition));
        Singleton<WZAppSetting>::instance()->edition = edition;
        RecoveryDevice page;
        // The explicit optional gives both branches of the conditional one common type.
        expectColour(&page, QStringLiteral("m_pLabelDevType"), edition == 57 ? std::optional<QColor>(kGrey) : std::nullopt);
    }
}

TEST_F(EditionStyles, OsdPageCarriesTheStyleSheetsOfEdition57)
{
    for (const int edition : {5, 54, 57, 58}) {
        SCOPED_TRACE("edition " + std::to_string(edition));
        Singleton<WZAppSetting>::instance()->edition = edition;
        OSDConfig page;
        const auto* slider = page.findChild<const QWidget*>("m_SldDateX");
        ASSERT_NE(slider, nullptr);
        // Ties the name to the accessor, so the three sliders checked below are the ones other
        // than this.
        ASSERT_EQ(slider, page.getDateSldX());
        const QWidget* user = page.findChild<const QWidget*>("m_pLabUserName");
        ASSERT_NE(user, nullptr);
        const bool styled = edition == 57;
        // styleSheet() returns only the widget's own sheet, so one set on a parent would not show
        // up here.
        EXPECT_EQ(slider->styleSheet(), styled ? QStringLiteral("color:#0CA0C7;") : QString());
        EXPECT_EQ(user->styleSheet(), styled ? QStringLiteral("color:rgb(138,138,138);") : QString());
        for (const QSlider* other : {page.getChnSldX(), page.getChnSldY(), page.getDateSldY()})
            EXPECT_TRUE(other->styleSheet().isEmpty());
    }
}

}  // namespace
