#include "AutoUpgrade.h"

AutoUpgrade::AutoUpgrade(QWidget* parent) : PagePlaceholder(parent, 11) {}
