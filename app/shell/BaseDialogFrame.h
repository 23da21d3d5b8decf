#pragma once

#include <QWidget>

// What a dialog's content hands back; BaseDialog::exec() returns the same number.
// OK is 0, not QDialog::Accepted: callers test exec() == 0.
enum ResultType {
    ResultOk = 0,
    ResultCancel = -1,
    ResultWithObject = 1,
};

// Content of a BaseDialog that ends the dialog with a typed result.
class BaseDialogFrame : public QWidget {
    Q_OBJECT
public:
    explicit BaseDialogFrame(QWidget* parent = nullptr);

signals:
    void doneRequest(ResultType r, QObject* result);
};
