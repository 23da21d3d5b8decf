/*
 * Supplies login defaults: the user name from the settings and an empty password.
 */
#include "SearchFrame.h"

#include "Edition.h"

SearchFrame::SearchFrame(QWidget* parent) : PagePlaceholder(parent, 10) {}

void SearchFrame::GetUserAndPassword(QString& user, QString& password)
{
    user = appSetting()->defaultUser;
    password.clear();
}
