/*
 * Wraps one content widget in a frameless window with its own title bar and turns the ways of
 * closing it into the number exec() returns. The constructor connects the signals: a close request
 * or a finished file dialog passes its code straight to done(), while a BaseDialogFrame may also
 * leave an object for resultObject(). getSelectFileName() is separate and runs a plain
 * QFileDialog.
 */
#include "BaseDialog.h"

#include <QFileDialog>
#include <QVBoxLayout>

#include "Edition.h"
#include "TitleBarFrame.h"
#include "CXmlLanguage.h"

BaseDialog::BaseDialog(QWidget* content, const QString& title, QWidget* parent)
    : QDialog(parent), content_(content), title_(title)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);

    frame_ = new QWidget(this);
    frame_->setObjectName(QStringLiteral("DialogFrame"));

    titleBar_ = new TitleBarFrame(frame_, false);
    titleBar_->SetTitle(title_);
    titleBar_->setFixedHeight(25);
    if (editionIn({15, 23, 40, 43, 44, 46}))
        titleBar_->setStyleSheet(QStringLiteral("color:black;"));
    else if (editionIn({58}))
        titleBar_->setStyleSheet(QStringLiteral("color:rgb(222,31,38);"));
    else if (editionIn({59}))
        titleBar_->setStyleSheet(QStringLiteral("color:rgb(255,255,255);"));
    else
        titleBar_->setStyleSheet(QStringLiteral("color:white;"));

    // Set without a selector, so the border also applies to child widgets that have no rule of
    // their own for it.
    setStyleSheet(QStringLiteral("border:1px solid rgb(134, 134, 134);"));

    auto* inner = new QVBoxLayout(frame_);
    inner->setContentsMargins(1, 1, 1, 1);
    inner->setSpacing(0);
    inner->addWidget(titleBar_);
    // Content may be null; the dialog then shows only its title bar, and the casts below connect
    // nothing.
    if (content_)
        inner->addWidget(content_);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(frame_);

    connect(titleBar_, &TitleBarFrame::CloseRequest, this, &BaseDialog::OnCloseReponse);
    connect(titleBar_, &TitleBarFrame::TitleMoveRequest, this, &BaseDialog::OnTitleMoveReponse);
    if (auto* done = qobject_cast<BaseDialogFrame*>(content_)) {
        connect(done, &BaseDialogFrame::doneRequest, this, &BaseDialog::OnDoneResponse);
    } else if (auto* files = qobject_cast<QFileDialog*>(content_)) {
        // finished() carries QDialog's codes, so with a file dialog inside exec() returns 1 for
        // accepted and 0 for rejected, not the ResultType values.
        connect(files, &QFileDialog::finished, this, &BaseDialog::OnCloseReponse);
        files->setMinimumSize(620, 420);
    }
}

void BaseDialog::OnCloseReponse(int r)
{
    done(r);
}

void BaseDialog::OnDoneResponse(ResultType r, QObject* out)
{
    // Set before done() ends exec(), so the caller can read it straight away. With any other
    // result it is null, even if the content sent an object.
    resultObject_ = r == ResultWithObject ? out : nullptr;
    done(r);
}

void BaseDialog::OnTitleMoveReponse(QPoint pos)
{
    move(pos);
}

QString BaseDialog::getSelectFileName(QWidget* /*parent*/, const QString& caption, const QString& dir,
                                      const QString& filter)
{
    QFileDialog dialog(nullptr, caption, dir, filter);
    // Edition 19 takes these labels from the language catalogue; other editions keep Qt's own.
    if (editionIn({19})) {
        dialog.setLabelText(QFileDialog::LookIn, LoadStringFromID(128));
        dialog.setLabelText(QFileDialog::FileName, LoadStringFromID(129));
        dialog.setLabelText(QFileDialog::FileType, LoadStringFromID(130));
        dialog.setLabelText(QFileDialog::Accept, LoadStringFromID(131));
        dialog.setLabelText(QFileDialog::Reject, LoadStringFromID(132));
    }
    // AnyFile also accepts the name of a file that does not exist yet, so callers cannot assume
    // the result is there.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setWindowFlags(dialog.windowFlags() | Qt::WindowMinimizeButtonHint);
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}
