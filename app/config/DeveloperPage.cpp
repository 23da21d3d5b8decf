#include "DeveloperPage.h"

DeveloperPage::DeveloperPage(QWidget* parent) : PagePlaceholder(parent, 244) {}
