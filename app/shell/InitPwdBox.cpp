/*
 * Asks for a password twice and reports success only when both entries match. A click on the OK
 * button runs CheckInput, which stores the password and emits InputOk; that signal leads to
 * OnClickOk, which emits doneRequest for the owner of the dialog.
 */
#include "InitPwdBox.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Edition.h"
#include "CXmlLanguage.h"

namespace {

constexpr int kPasswordsDifferText = 81;

}  // namespace

InitPwdBox::InitPwdBox(QWidget* parent) : BaseDialogFrame(parent)
{
    setMinimumSize(280, 180);

    userLabel_ = new QLabel(LoadStringFromID(12), this);
    passwordLabel_ = new QLabel(LoadStringFromID(13), this);
    confirmLabel_ = new QLabel(LoadStringFromID(74), this);
    userEdit_ = new QLineEdit(appSetting()->defaultUser, this);
    userEdit_->setObjectName(QStringLiteral("userEdit"));
    passwordEdit_ = new QLineEdit(this);
    passwordEdit_->setObjectName(QStringLiteral("passwordEdit"));
    passwordEdit_->setEchoMode(QLineEdit::Password);
    confirmEdit_ = new QLineEdit(this);
    confirmEdit_->setObjectName(QStringLiteral("confirmEdit"));
    confirmEdit_->setEchoMode(QLineEdit::Password);
    okButton_ = new QPushButton(LoadStringFromID(4), this);
    okButton_->setMinimumSize(80, 25);
    errorLabel_ = new QLabel(this);
    errorLabel_->setObjectName(QStringLiteral("errorLabel"));
    errorLabel_->setAlignment(Qt::AlignCenter);
    // Hidden until the first mismatch, so it takes no room in the layout.
    errorLabel_->hide();

    // Both columns alternate stretches and widgets in the same pattern, which keeps each label
    // about level with its field. A row added to one column needs its match in the other.
    auto* left = new QVBoxLayout;
    left->addStretch();
    left->addWidget(userLabel_);
    left->addStretch();
    left->addWidget(passwordLabel_);
    left->addStretch();
    left->addWidget(confirmLabel_);
    left->addStretch();
    auto* right = new QVBoxLayout;
    right->addStretch();
    right->addWidget(userEdit_);
    right->addStretch();
    right->addWidget(passwordEdit_);
    right->addStretch();
    right->addWidget(confirmEdit_);
    right->addStretch();
    auto* fields = new QHBoxLayout;
    fields->addSpacing(20);
    fields->addLayout(left);
    fields->addSpacing(10);
    fields->addLayout(right);
    fields->addSpacing(20);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(okButton_);
    buttons->addStretch();
    auto* all = new QVBoxLayout(this);
    all->addSpacing(10);
    all->addLayout(fields);
    all->addWidget(errorLabel_);
    all->addSpacing(20);
    all->addLayout(buttons);
    all->addSpacing(10);

    connect(okButton_, &QPushButton::clicked, this, &InitPwdBox::CheckInput);
    connect(this, &InitPwdBox::InputOk, this, &InitPwdBox::OnClickOk);
}

void InitPwdBox::CheckInput()
{
    if (passwordEdit_->text() != confirmEdit_->text()) {
        // Forgets a password accepted earlier, so GetPassword cannot return one that no longer
        // matches the fields.
        password_.clear();
        errorLabel_->setText(LoadStringFromID(kPasswordsDifferText));
        errorLabel_->show();
        // Only the repeated entry is cleared; the first stays, and the user can type the second
        // again at once.
        confirmEdit_->clear();
        confirmEdit_->setFocus();
        return;
    }
    // Removes the message that an earlier mismatch may have left.
    errorLabel_->hide();
    // Stored before the signal, because a handler of doneRequest may read it through GetPassword.
    password_ = passwordEdit_->text();
    emit InputOk();
}

void InitPwdBox::OnClickOk()
{
    emit doneRequest(ResultOk, nullptr);
}
