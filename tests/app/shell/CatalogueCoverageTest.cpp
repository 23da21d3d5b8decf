// The shipped language files hold a text for every number the header, the tool bar and the
// dialogs show, in both languages.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "AutoUpgrade.h"
#include "ChangeDevice.h"
#include "ChangePassword.h"
#include "CheckBoxTableModel.h"
#include "DefaultSelection.h"
#include "DeveloperPage.h"
#include "DeviceInfo.h"
#include "DeviceInfoFrame.h"
#include "ExportExcel.h"
#include "ExtranetsearchFrame.h"
#include "HoverButton.h"
#include "HoverDialog.h"
#include "ImportExportFrame.h"
#include "InitialDevice.h"
#include "LoginFrame.h"
#include "MainWindowFixture.h"
#include "OSDConfig.h"
#include "RebootDevice.h"
#include "RecoveryDevice.h"
#include "StreamConfigFrame.h"
#include "TitleBarFrame.h"
#include "ToolBarFrame.h"
#include "UpgradeFrame.h"

#include <memory>
#include <set>

namespace {

struct LanguageCase {
    int edition;
    int cursel;
};

class ShippedCatalogue : public AppFixture, public ::testing::WithParamInterface<LanguageCase> {};

void expectTexts(QWidget* root, const QString& where)
{
    for (QPushButton* b : root->findChildren<QPushButton*>()) {
        if (b->objectName() == QLatin1String("PageTabButton") ||
            b->objectName() == QLatin1String("PageHoverTabButton")) {
            EXPECT_FALSE(b->text().isEmpty()) << qPrintable(where) << " " << qPrintable(b->property("pageButton").toString());
            EXPECT_FALSE(b->toolTip().isEmpty()) << qPrintable(where);
        }
    }
    for (QComboBox* c : root->findChildren<QComboBox*>())
        for (int i = 0; i < c->count(); ++i)
            EXPECT_FALSE(c->itemText(i).isEmpty()) << qPrintable(where) << " combo entry " << i;
    for (QLabel* l : root->findChildren<QLabel*>()) {
        if (l->pixmap(Qt::ReturnByValue).isNull()) {
            EXPECT_FALSE(l->text().isEmpty()) << qPrintable(where) << " " << qPrintable(l->objectName());
        }
    }
    for (QMenu* m : root->findChildren<QMenu*>())
        for (QAction* a : m->actions())
            EXPECT_FALSE(a->text().isEmpty()) << qPrintable(where) << " menu entry";
    // The icon buttons carry a tool tip or a caption; the information icon has neither.
    const QStringList named = {"closebutton", "minbutton", "languagebutton", "searchbutton", "aboutbtn"};
    for (QToolButton* b : root->findChildren<QToolButton*>()) {
        if (named.contains(b->objectName())) {
            EXPECT_FALSE(b->toolTip().isEmpty() && b->text().isEmpty())
                << qPrintable(where) << " " << qPrintable(b->objectName());
        }
    }
}

TEST_P(ShippedCatalogue, EveryShownTextExists)
{
    shippedLanguages_ = true;
    loadEdition(5, GetParam().cursel);
    setting()->edition = GetParam().edition;
    const QString where = QStringLiteral("edition %1 language %2").arg(GetParam().edition).arg(GetParam().cursel);

    ToolBarFrame bar;
    expectTexts(&bar, where);
    bar.protocolCombo()->setCurrentIndex(1);
    expectTexts(&bar, where);
    bar.protocolCombo()->setCurrentIndex(0);
    bar.StreamConfigFiter(true);
    expectTexts(&bar, where);
    expectTexts(bar.hoverButton()->hoverDialog(), where);

    TitleBarFrame header(nullptr, true);
    expectTexts(&header, where);
    TitleBarFrame dialogBar(nullptr, false);
    dialogBar.SetTitle(LoadStringFromID(6));
    expectTexts(&dialogBar, where);
    EXPECT_FALSE(TitleBarFrame::aboutText().trimmed().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Editions, ShippedCatalogue,
                         ::testing::Values(LanguageCase{5, 0}, LanguageCase{5, 1}, LanguageCase{0, 0},
                                           LanguageCase{33, 0}, LanguageCase{33, 1}, LanguageCase{42, 0},
                                           LanguageCase{42, 1}, LanguageCase{47, 0}, LanguageCase{43, 1}),
                         [](const auto& info) {
                             return "Edition" + std::to_string(info.param.edition) + "Language" +
                                    std::to_string(info.param.cursel);
                         });

TEST_F(AppFixture, DialogTextsExistInBothLanguages)
{
    shippedLanguages_ = true;
    // Message box, first-password dialog, file dialog labels, about box and dialog titles.
    const int ids[] = {0, 2, 3, 4, 5, 6, 7, 12, 13, 74, 81, 126, 128, 129, 130, 131, 132, 154, 295, 296};
    for (int cursel : {0, 1}) {
        loadEdition(5, cursel);
        for (int id : ids)
            EXPECT_FALSE(LoadStringFromID(id).isEmpty()) << "text " << id << " language " << cursel;
        UnInitXmlLanguage();
    }
}

// Every text number that the code's own tables can put on screen: the status column (every
// status value with a text), the column headers of every page and edition, the network modes and
// the captions of the pages still to come.
TEST_F(AppFixture, EveryTextTheTablesCanShowExistsInBothLanguages)
{
    shippedLanguages_ = true;
    std::set<int> ids;
    for (int status = -10; status <= 1000; ++status) {
        const int id = DeviceInfo::statusTextId(status);
        if (id >= 0)
            ids.insert(id);
    }
    EXPECT_GE(ids.size(), 70u);  // the status table itself is not empty
    for (int model = 0; model < 15; ++model)
        for (int edition = 0; edition <= 100; ++edition)
            for (int id : CheckBoxTableModel::columnTextNumbers(model, edition))
                ids.insert(id);
    for (int mode = -1; mode <= 5; ++mode)
        ids.insert(DeviceInfo::networkModeTextId(mode));
    ids.insert({395, 396, 146, 147, 125});  // search-page notices, version match, model notice
    ids.insert({409, 410, 411});            // the MAC list left unwritten

    loadEdition(5, 0);
    {
        // The configuration page: the login bar, the dialog, its pages, their status texts and checks.
        LoginFrame login;
        ids.insert({6, 12, 13, 15, 16, 18, 19, 32, 33, 42, 61, 62, 63, 64, 66, 67, 68, 69, 70, 71, 72, 73, 74,
                    75, 76, 77, 78, 80, 81, 82, 84, 85, 86, 87, 110, 156, 189, 194, 195, 202, 219, 222, 250,
                    251, 252, 253, 254, 255, 256, 257, 258, 264, 301, 302, 303});
    }
    {
        // The upgrade page: its labels, buttons, dialogs, messages and the frame's summary line.
        UpgradeFrame upgrade;
        ids.insert({6, 11, 12, 13, 48, 49, 50, 51, 52, 53, 63, 110, 139, 143, 144, 148, 222, 400, 401});
    }
    {
        // The batch upgrade page: the same controls and its two refusals.
        AutoUpgrade batch;
        ids.insert({6, 11, 12, 13, 48, 49, 50, 51, 52, 53, 222, 261, 284, 400, 401});
        // The maintenance pages and the selection dialog: labels, buttons, combos and messages.
        RecoveryDevice recovery;
        RebootDevice reboot;
        InitialDevice initial;
        ChangePassword password;
        ChangeDevice change;
        DeveloperPage developer;
        DefaultSelection selection(nullptr, 0);
        ids.insert({35, 59, 60, 61, 64, 73, 74, 139, 197, 200, 227, 228, 234, 240, 241, 242, 243, 261, 276, 277, 278,
                    279, 284, 297, 298, 299, 300, 223});
        ids.insert({67, 68, 70, 71, 72, 87, 194, 195, 207, 208, 209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219,
                    220, 221, 235, 236, 301, 302, 303});
        // Statuses these pages' operations set.
        for (int status : {4, 5, 6, 25, 26, 28, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 47, 48, 49, 50,
                           51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 70, 79})
            ids.insert(DeviceInfo::statusTextId(status));
        // The spreadsheet export page: its button, messages and the exported/failed statuses.
        ExportExcel excel;
        ids.insert({6, 51, 121, 122, 168});
    }
    {
        // The IP-range search page: labels, button and the range message.
        ExtranetsearchFrame extranet;
        ids.insert({10, 45, 160, 402});
    }
    {
        // The stream and time page: labels, buttons, stream names and messages.
        StreamConfigFrame stream;
        ids.insert({12, 13, 64, 139, 172, 173, 174, 179, 193, 222, 261});
    }
    {
        // The OSD page: group titles, labels and buttons.
        OSDConfig osd;
        ids.insert({12, 13, 46, 64, 139, 182, 185, 222});
    }
    {
        // The import and export page: labels, buttons, encodings, dialogs and messages.
        ImportExportFrame importExport;
        ids.insert({12, 13, 113, 114, 115, 117, 120, 281, 282, 283, 222});
    }
    {
        // The device information page with its factory identity group and messages.
        DeviceInfoFrame info;
        ids.insert({10, 12, 13, 33, 37, 38, 42, 45, 51, 59, 63, 64, 110, 111, 134, 403});
        for (int id = 96; id <= 109; ++id)
            ids.insert(id);
    }
    UnInitXmlLanguage();

    for (int cursel : {0, 1}) {
        loadEdition(5, cursel);
        for (int id : ids)
            EXPECT_FALSE(LoadStringFromID(id).trimmed().isEmpty()) << "text " << id << " language " << cursel;
        UnInitXmlLanguage();
    }
}

// A network modify that worked reads the same whichever road it took: the SDK's broadcast modify
// ends on status 5, the multicast update on status 57 (its result code 11000).
TEST_F(AppFixture, ModifySuccessReadsTheSameOnEveryRoad)
{
    shippedLanguages_ = true;
    for (int cursel : {0, 1}) {
        loadEdition(5, cursel);
        EXPECT_EQ(LoadStringFromID(DeviceInfo::statusTextId(57)), LoadStringFromID(DeviceInfo::statusTextId(5)))
            << "language " << cursel;
        UnInitXmlLanguage();
    }
}

}  // namespace
