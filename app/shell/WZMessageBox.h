/*
 * Declares the message widget together with the button and icon choices its constructor takes as
 * plain ints.
 */
#pragma once

#include "BaseDialogFrame.h"

class QLabel;
class QPushButton;

// Only 0 and 1 create a button bar; -1 leaves the box without buttons.
enum MsgBoxButtonType {
    MsgBoxNoButton = -1,
    MsgBoxOk = 0,
    MsgBoxOkCancel = 1,
};

enum MsgBoxIconType {
    MsgBoxInformation = 0,
    MsgBoxAbout = 1,
    MsgBoxWarning = 2,
};

// The message box behind every prompt, warning and error; shown inside a BaseDialog.
class WZMessageBox : public BaseDialogFrame {
    Q_OBJECT
public:
    WZMessageBox(const QString& text, QWidget* parent, int buttonType, int iconType);

    void InitText();

    // Null without a button bar; cancelButton() is also null in an OK-only box.
    QPushButton* okButton() const { return okButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QLabel* iconLabel() const { return iconLabel_; }
    QLabel* textLabel() const { return textLabel_; }
    QWidget* buttonBar() const { return buttonBar_; }

public slots:
    void OnClickOk();
    void OnClickCancel();

protected:
    void customEvent(QEvent* event) override;

private:
    // Qt frees these with the widget tree; null marks a part that was not created.
    QLabel* iconLabel_ = nullptr;
    QLabel* textLabel_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QWidget* buttonBar_ = nullptr;
    QString text_;
    int buttonType_;
    int iconType_;
};
