#pragma once

#include <QDialog>
#include <QPoint>

#include "BaseDialogFrame.h"

class TitleBarFrame;

// Frameless modal dialog: the tool's title bar above one content widget. exec() returns 0 for
// OK and -1 for Cancel or the title bar's close button.
class BaseDialog : public QDialog {
    Q_OBJECT
public:
    BaseDialog(QWidget* content, const QString& title, QWidget* parent = nullptr);

    QObject* resultObject() const { return resultObject_; }
    TitleBarFrame* titleBar() const { return titleBar_; }

    // Asks for one file name; empty text when the user cancels.
    static QString getSelectFileName(QWidget* parent, const QString& caption, const QString& dir,
                                     const QString& filter);

private slots:
    void OnCloseReponse(int r);
    void OnDoneResponse(ResultType r, QObject* out);
    void OnTitleMoveReponse(QPoint pos);

private:
    QWidget* frame_ = nullptr;
    TitleBarFrame* titleBar_ = nullptr;
    QWidget* content_ = nullptr;
    QObject* resultObject_ = nullptr;
    QString title_;
};
