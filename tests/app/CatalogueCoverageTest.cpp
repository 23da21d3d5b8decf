// The shipped language files hold a text for every number the header, the tool bar and the
// dialogs show, in both languages.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "HoverButton.h"
#include "HoverDialog.h"
#include "MainWindowFixture.h"
#include "TitleBarFrame.h"
#include "ToolBarFrame.h"

namespace {

// One run of the suite. `edition` is written into the settings after loading; `cursel` goes into
// the written config.xml, whose language list names ENU.xml first (0) and GER.xml second (1).
struct LanguageCase {
    int edition;
    int cursel;
};

class ShippedCatalogue : public AppFixture, public ::testing::WithParamInterface<LanguageCase> {};

// The child search is recursive and takes hidden widgets too, so a text is checked before the user
// could see it. The checks are EXPECTs: one run lists each missing text instead of stopping at the
// first.
void expectTexts(QWidget* root, const QString& where)
{
    for (QPushButton* b : root->findChildren<QPushButton*>()) {
        // Other push buttons are passed over. The `pageButton` property goes into the message
        // because the caption, being empty, cannot tell which button failed.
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
        // A label that shows a picture may have no text; without a picture the returned pixmap is
        // null and a text is required.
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
            // Fails only when both are empty; either one is enough.
            EXPECT_FALSE(b->toolTip().isEmpty() && b->text().isEmpty())
                << qPrintable(where) << " " << qPrintable(b->objectName());
        }
    }
}

TEST_P(ShippedCatalogue, EveryShownTextExists)
{
    // Has to be set before loadEdition(), which chooses by it between the shipped files and the
    // numbered ones.
    shippedLanguages_ = true;
    loadEdition(5, GetParam().cursel);
    // The files are loaded as edition 5 and the edition under test is set afterwards, so each case
    // finds ENU.xml and GER.xml. The widgets must be built after this line to see it.
    setting()->edition = GetParam().edition;
    const QString where = QStringLiteral("edition %1 language %2").arg(GetParam().edition).arg(GetParam().cursel);

    ToolBarFrame bar;
    expectTexts(&bar, where);
    // The texts are checked again after each switch, as another protocol or the stream filter may
    // bring up different ones.
    bar.protocolCombo()->setCurrentIndex(1);
    expectTexts(&bar, where);
    bar.protocolCombo()->setCurrentIndex(0);
    bar.StreamConfigFiter(true);
    expectTexts(&bar, where);
    // Checked from its own root, so the result does not depend on the dialog being a child of the
    // bar.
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
                             // gtest wants unique names of letters and digits: {33, 1} becomes
                             // "Edition33Language1".
                             return "Edition" + std::to_string(info.param.edition) + "Language" +
                                    std::to_string(info.param.cursel);
                         });

// Asks the catalogue directly by number, without building the dialogs.
TEST_F(AppFixture, DialogTextsExistInBothLanguages)
{
    shippedLanguages_ = true;
    // Message box, first-password dialog, file dialog labels, about box and dialog titles.
    const int ids[] = {0, 2, 3, 4, 5, 6, 7, 12, 13, 74, 81, 126, 128, 129, 130, 131, 132, 154, 295, 296};
    for (int cursel : {0, 1}) {
        loadEdition(5, cursel);
        for (int id : ids)
            EXPECT_FALSE(LoadStringFromID(id).isEmpty()) << "text " << id << " language " << cursel;
        // Drops this language before the next is loaded. TearDown() calls it once more after the
        // last pass, so it has to bear a repeated call.
        UnInitXmlLanguage();
    }
}

}  // namespace
