#include "ChangePassword.h"

ChangePassword::ChangePassword(QWidget* parent) : PagePlaceholder(parent, 169) {}
