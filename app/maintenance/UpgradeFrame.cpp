#include "UpgradeFrame.h"

UpgradeFrame::UpgradeFrame(QWidget* parent) : PagePlaceholder(parent, 11) {}
