// The one seam through which the operation pages ask the user something: a file to open and a
// message to acknowledge. The pages use PageDialogs::current(); QtPageDialogs (the default) shows
// the tool's own dialogs, ScriptedPageDialogs answers from a script and records what was asked,
// so tests drive the pages without a dialog on screen.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

class QWidget;

class PageDialogs {
public:
    enum Buttons { Ok = 0, OkCancel = 1 };
    enum Icon { Information = 0, About = 1, Warning = 2 };

    virtual ~PageDialogs() = default;
    // One existing file; empty when the user cancels.
    virtual QString openFile(QWidget* parent, const QString& caption, const QString& filter) = 0;
    // A file to write (it may not exist yet), `proposed` offered first; empty when the user cancels.
    virtual QString saveFile(QWidget* parent, const QString& caption, const QString& proposed,
                             const QString& filter) = 0;
    // A modal message: texts by catalogue number; `framed` gives the dialog the thin grey border.
    virtual void message(QWidget* parent, int textId, int titleId, int buttons = Ok, int icon = Warning,
                         bool framed = false) = 0;
    // A modal message whose text is composed by the page (title by catalogue number).
    virtual void notice(QWidget* parent, const QString& text, int titleId) = 0;

    // The dialogs in use (never null); install replaces them and returns the previous ones
    // (the caller keeps ownership of what it installs).
    static PageDialogs& current();
    static PageDialogs* install(PageDialogs* dialogs);
};

class QtPageDialogs : public PageDialogs {
public:
    QString openFile(QWidget* parent, const QString& caption, const QString& filter) override;
    QString saveFile(QWidget* parent, const QString& caption, const QString& proposed, const QString& filter) override;
    void message(QWidget* parent, int textId, int titleId, int buttons, int icon, bool framed) override;
    void notice(QWidget* parent, const QString& text, int titleId) override;
};

class ScriptedPageDialogs : public PageDialogs {
public:
    struct Shown {
        int textId, titleId, buttons, icon;
        bool framed;
    };
    QStringList files;       // answers of openFile, in order; empty text once they run out
    QVector<Shown> messages; // every message shown
    int fileRequests = 0;
    QStringList saveFiles;   // answers of saveFile, in order; empty text once they run out
    int saveRequests = 0;
    QStringList proposedFiles;  // what each saveFile offered

    QString openFile(QWidget*, const QString&, const QString&) override;
    QString saveFile(QWidget*, const QString&, const QString& proposed, const QString&) override;
    QStringList notices;     // the texts of every notice shown
    void message(QWidget*, int textId, int titleId, int buttons, int icon, bool framed) override;
    void notice(QWidget*, const QString& text, int titleId) override;
};
