/*
 * Routes the pages' questions to whichever dialog set is installed, falling back to the real Qt
 * dialogs when there is none. The scripted set never blocks: it takes its answers from the front
 * of its lists and notes each request.
 */
#include "PageDialogs.h"

#include "BaseDialog.h"
#include "CXmlLanguage.h"
#include "WZMessageBox.h"

#include <QFileDialog>

#include <atomic>

namespace {

// Built on first use and kept until the program exits, so references to it stay valid.
QtPageDialogs& qtDialogs()
{
    static QtPageDialogs dialogs;
    return dialogs;
}

std::atomic<PageDialogs*> g_current{nullptr};

}  // namespace

PageDialogs& PageDialogs::current()
{
    PageDialogs* d = g_current.load();
    return d ? *d : qtDialogs();
}

// The previous set is read through current(), so the first call returns the Qt dialogs rather than
// null. Installing null brings the default back.
PageDialogs* PageDialogs::install(PageDialogs* dialogs)
{
    PageDialogs* previous = &current();
    g_current.store(dialogs);
    return previous;
}

QString QtPageDialogs::openFile(QWidget* parent, const QString& caption, const QString& filter)
{
    return BaseDialog::getSelectFileName(parent, caption, QString(), filter);
}

QString QtPageDialogs::saveFile(QWidget* parent, const QString& caption, const QString& proposed, const QString& filter)
{
    return QFileDialog::getSaveFileName(parent, caption, proposed, filter);
}

void QtPageDialogs::message(QWidget* parent, int textId, int titleId, int buttons, int icon, bool framed)
{
    auto* box = new WZMessageBox(LoadStringFromID(textId), parent, buttons, icon);
    BaseDialog dialog(box, LoadStringFromID(titleId), parent);
    if (framed)
        dialog.setStyleSheet(QStringLiteral("border:1px solid rgb(134, 134, 134);"));
    dialog.exec();
}

void QtPageDialogs::notice(QWidget* parent, const QString& text, int titleId)
{
    auto* box = new WZMessageBox(text, parent, Ok, Warning);
    BaseDialog dialog(box, LoadStringFromID(titleId), parent);
    dialog.exec();
}

void ScriptedPageDialogs::notice(QWidget*, const QString& text, int)
{
    notices << text;
}

// With one entry in files, the first call returns it and the second returns an empty string, which
// a page reads as a cancel; fileRequests is then 2.
QString ScriptedPageDialogs::openFile(QWidget*, const QString&, const QString&)
{
    ++fileRequests;
    return files.isEmpty() ? QString() : files.takeFirst();
}

QString ScriptedPageDialogs::saveFile(QWidget*, const QString&, const QString& proposed, const QString&)
{
    ++saveRequests;
    proposedFiles << proposed;
    return saveFiles.isEmpty() ? QString() : saveFiles.takeFirst();
}

void ScriptedPageDialogs::message(QWidget*, int textId, int titleId, int buttons, int icon, bool framed)
{
    messages.append({textId, titleId, buttons, icon, framed});
}
