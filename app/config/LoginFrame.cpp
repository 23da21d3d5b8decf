#include "LoginFrame.h"

LoginFrame::LoginFrame(QWidget* parent) : PagePlaceholder(parent, 83)
{
    connect(this, &LoginFrame::IsLoginFrame, this, &LoginFrame::OnFirstLogin);
}

void LoginFrame::SetUserAndPassword(QString& user, QString& password)
{
    user_ = user;
    password_ = password;
}
