/*
 * Runs the modal dialogs through their own widgets and checks the code that exec() returns. A test
 * puts a content widget into a BaseDialog, and runDialog() enters exec() while a timer queued
 * beforehand types and clicks from inside that nested loop. What the user entered is read from the
 * content widget after the loop has ended, so the tests delete the content themselves, last. The
 * file name tests queue their step the same way but look the dialog up as the active modal widget,
 * and the LineEdit test needs no dialog at all.
 */
#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "BaseDialog.h"
#include "InitPwdBox.h"
#include "LineEdit.h"
#include "MainWindowFixture.h"
#include "TitleBarFrame.h"
#include "WZMessageBox.h"

namespace {

class DialogTest : public AppFixture {
protected:
    void SetUp() override { forceEdition(5); }

    // Runs the dialog modally and lets `act` work on it once it is up. A dialog still open after
    // 30 s ends with a code no case expects: the case fails instead of hanging.
    template <typename Act>
    int runDialog(BaseDialog& dialog, Act act)
    {
        // A zero timer cannot fire before exec() spins the event loop, so it has to be queued
        // first; `act` then finds the dialog running. With the dialog as context object, the call
        // is dropped if the dialog goes first.
        QTimer::singleShot(0, &dialog, [&dialog, act] { act(dialog); });
        // Lives on this stack frame, so the limit ends with this run and cannot hit a later
        // dialog.
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, &dialog, [&dialog] {
            ADD_FAILURE() << "the dialog was still open after 30 s";
            dialog.done(kStillOpen);
        });
        bound.start(30000);
        return dialog.exec();
    }
    static constexpr int kStillOpen = -1000;
};

// The lookup goes by object name and callers use the pointer directly, so the title bar has to
// keep naming its button "closebutton".
QToolButton* closeButtonOf(BaseDialog& d)
{
    return d.titleBar()->findChild<QToolButton*>("closebutton");
}

TEST_F(DialogTest, MessageBoxReturnsZeroForOkAndMinusOneOtherwise)
{
    // Closing from the title bar counts as a cancel: both give -1, and a caller cannot tell them
    // apart.
    const struct {
        const char* name;
        int expected;
    } cases[] = {{"ok", 0}, {"cancel", -1}, {"close", -1}};
    for (const auto& c : cases) {
        auto* box = new WZMessageBox(enu(51), nullptr, MsgBoxOkCancel, MsgBoxInformation);
        BaseDialog dialog(box, enu(6), nullptr);
        const QString which = QString::fromLatin1(c.name);
        const int r = runDialog(dialog, [box, which](BaseDialog& d) {
            if (which == "ok")
                box->okButton()->click();
            else if (which == "cancel")
                box->cancelButton()->click();
            else
                closeButtonOf(d)->click();
        });
        EXPECT_EQ(r, c.expected) << c.name;
        EXPECT_EQ(dialog.resultObject(), nullptr);
        delete box;
    }
}

TEST_F(DialogTest, MessageBoxButtonsAndIconsByType)
{
    // The last row passes numbers that match no button set and no icon: the box then shows its
    // text alone, with null pointers for the buttons, the bar and the icon.
    const struct {
        int buttons;
        int icon;
        bool ok, cancel, bar, hasIcon;
    } cases[] = {{MsgBoxOk, MsgBoxWarning, true, false, true, true},
                 {MsgBoxOkCancel, MsgBoxInformation, true, true, true, true},
                 {MsgBoxNoButton, MsgBoxAbout, false, false, false, true},
                 {7, 3, false, false, false, false}};
    for (const auto& c : cases) {
        WZMessageBox box(enu(51), nullptr, c.buttons, c.icon);
        EXPECT_EQ(box.okButton() != nullptr, c.ok);
        EXPECT_EQ(box.cancelButton() != nullptr, c.cancel);
        EXPECT_EQ(box.buttonBar() != nullptr, c.bar);
        EXPECT_EQ(box.iconLabel() != nullptr, c.hasIcon);
        EXPECT_EQ(box.textLabel()->text(), enu(51));
        // Null for the rows without this button, so the caption is checked only where there is
        // one.
        if (box.okButton()) {
            EXPECT_EQ(box.okButton()->text(), enu(4));
        }
        if (box.cancelButton()) {
            EXPECT_EQ(box.cancelButton()->text(), enu(5));
        }
    }
}

TEST_F(DialogTest, MessageBoxWithoutButtonsClosesFromTitleBarOnly)
{
    auto* box = new WZMessageBox(enu(3), nullptr, MsgBoxNoButton, MsgBoxAbout);
    BaseDialog dialog(box, enu(7), nullptr);
    // Only the content is searched; the close button belongs to the title bar and is a QToolButton
    // besides.
    EXPECT_TRUE(box->findChildren<QPushButton*>().isEmpty());
    EXPECT_EQ(dialog.titleBar()->titleLabel()->text(), enu(7));
    // Masked to these two flags, so other window flags may be set without failing the test.
    EXPECT_EQ(dialog.windowFlags() & (Qt::Dialog | Qt::FramelessWindowHint), Qt::Dialog | Qt::FramelessWindowHint);
    EXPECT_EQ(runDialog(dialog, [](BaseDialog& d) { closeButtonOf(d)->click(); }), -1);
    delete box;
}

TEST_F(DialogTest, ResultObjectKeptOnlyWithResultWithObject)
{
    QObject token;
    // Each row sends the same token along. Null after ResultOk or ResultCancel therefore means
    // that the dialog dropped it, not that none was sent.
    const struct {
        ResultType r;
        QObject* kept;
    } cases[] = {{ResultWithObject, &token}, {ResultOk, nullptr}, {ResultCancel, nullptr}};
    for (const auto& c : cases) {
        auto* frame = new BaseDialogFrame;
        BaseDialog dialog(frame, enu(6), nullptr);
        const ResultType r = c.r;
        QObject* out = &token;
        // The signal is sent from inside the running loop; it ends exec() with the number of the
        // result type.
        EXPECT_EQ(runDialog(dialog, [frame, r, out](BaseDialog&) { emit frame->doneRequest(r, out); }), int(r));
        EXPECT_EQ(dialog.resultObject(), c.kept);
        delete frame;
    }
}

TEST_F(DialogTest, PlainContentEndsOnlyFromTitleBar)
{
    // A bare QLabel has no doneRequest signal to end the dialog with, which leaves the title bar
    // as the way out.
    auto* plain = new QLabel(enu(3));
    BaseDialog dialog(plain, enu(6), nullptr);
    EXPECT_EQ(runDialog(dialog, [](BaseDialog& d) { closeButtonOf(d)->click(); }), -1);
    delete plain;
}

TEST_F(DialogTest, DialogFollowsTitleDrag)
{
    auto* box = new WZMessageBox(enu(3), nullptr, MsgBoxOk, MsgBoxInformation);
    BaseDialog dialog(box, enu(6), nullptr);
    // The signal stands in for a mouse drag. The dialog is never shown, so no window manager can
    // shift the position that is compared.
    emit dialog.titleBar()->TitleMoveRequest(QPoint(123, 45));
    EXPECT_EQ(dialog.pos(), QPoint(123, 45));
    delete box;
}

class InitPwdTest : public DialogTest {};

TEST_F(InitPwdTest, MatchingPasswordsConfirm)
{
    auto* box = new InitPwdBox;
    BaseDialog dialog(box, enu(154), nullptr);
    EXPECT_EQ(box->userEdit()->text(), setting()->defaultUser);
    EXPECT_EQ(box->passwordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(box->confirmEdit()->echoMode(), QLineEdit::Password);
    const int r = runDialog(dialog, [box](BaseDialog&) {
        QTest::keyClicks(box->passwordEdit(), "Secret#12");
        QTest::keyClicks(box->confirmEdit(), "Secret#12");
        box->okButton()->click();
    });
    EXPECT_EQ(r, 0);
    // Read after exec() has returned: the content has to outlive the dialog's run for a caller to
    // get the password.
    EXPECT_EQ(box->GetPassword(), QStringLiteral("Secret#12"));
    delete box;
}

TEST_F(InitPwdTest, MismatchIsRefusedAndDialogStaysOpen)
{
    auto* box = new InitPwdBox;
    BaseDialog dialog(box, enu(154), nullptr);
    // Taken down while the loop runs, since a dialog is hidden once exec() returns and isVisible()
    // would then be false in any case.
    bool stayedOpen = false;
    QString shown;
    const int r = runDialog(dialog, [&](BaseDialog& d) {
        QTest::keyClicks(box->passwordEdit(), "Secret#12");
        // Differs from the first entry in its last character only, so the whole text has to be
        // compared.
        QTest::keyClicks(box->confirmEdit(), "Secret#13");
        box->okButton()->click();
        stayedOpen = d.isVisible();
        shown = box->errorLabel()->text();
        // A refusal empties the confirmation, so the user has to type it again.
        EXPECT_TRUE(box->confirmEdit()->text().isEmpty());
        closeButtonOf(d)->click();
    });
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(shown, enu(81));
    EXPECT_EQ(r, -1);
    // The first field was filled in, yet a refused entry must not come out as the password.
    EXPECT_TRUE(box->GetPassword().isEmpty());
    delete box;
}

TEST_F(InitPwdTest, EmptyPasswordsGiveEmptyText)
{
    // Two empty fields match, so OK ends with 0 and an empty password. A cancelled dialog can give
    // the same empty text; only the return code separates the two.
    auto* box = new InitPwdBox;
    BaseDialog dialog(box, enu(154), nullptr);
    EXPECT_EQ(runDialog(dialog, [box](BaseDialog&) { box->okButton()->click(); }), 0);
    EXPECT_TRUE(box->GetPassword().isEmpty());
    delete box;
}

TEST_F(DialogTest, LineEditLimitHoldsForTypingAndPaste)
{
    LineEdit edit(nullptr, 1000);
    // One short of the limit: "b" makes it 1000 and is kept, "c" would be number 1001 and is
    // dropped.
    edit.setText(QString(999, QLatin1Char('a')));
    edit.end(false);
    QTest::keyClicks(&edit, "b");
    EXPECT_EQ(edit.text().size(), 1000);
    QTest::keyClicks(&edit, "c");
    EXPECT_EQ(edit.text(), QString(999, QLatin1Char('a')) + "b");

    // A paste that overshoots by several characters keeps the text at the limit.
    edit.setText(QString(995, QLatin1Char('a')));
    edit.end(false);
    QApplication::clipboard()->setText(QStringLiteral("0123456789"));
    edit.paste();
    // 1000 - 995 leaves room for five of the ten pasted characters, so the paste is cut to its
    // front part and not refused as a whole.
    EXPECT_EQ(edit.text(), QString(995, QLatin1Char('a')) + "01234");
    EXPECT_EQ(edit.cursorPosition(), 1000);

    // Characters outside Latin-1 count one per UTF-16 unit as well.
    LineEdit small(nullptr, 3);
    for (QChar ch : QString::fromUtf8("\xC3\xA4\xE2\x82\xAC" "xy")) {
        // Built by hand so that the event carries the character as its text, whatever key it would
        // belong to.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(&small, &press);
    }
    EXPECT_EQ(small.text(), QString::fromUtf8("\xC3\xA4\xE2\x82\xAC" "x"));
}

TEST_F(DialogTest, FileNameEmptyWhenCancelled)
{
    // Has to be queued before the call below, which blocks in its own loop until the dialog ends.
    QTimer::singleShot(0, [] {
        auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // A failed ASSERT here leaves only the lambda, not the test.
        ASSERT_NE(files, nullptr);
        EXPECT_EQ(files->fileMode(), QFileDialog::AnyFile);
        files->reject();
    });
    EXPECT_TRUE(BaseDialog::getSelectFileName(nullptr, enu(6), dir_.path(), "*.bin").isEmpty());
}

TEST_F(DialogTest, FileNameOfAcceptedSelection)
{
    // Only a name, no file is created here: the AnyFile mode lets the dialog return a path that
    // does not exist yet.
    const QString path = dir_.filePath("firmware.bin");
    QTimer::singleShot(0, [path] {
        auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(files, nullptr);
        files->selectFile(path);
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(files, "accept");
    });
    EXPECT_EQ(BaseDialog::getSelectFileName(nullptr, enu(6), dir_.path(), "*.bin"), path);
}

}  // namespace
