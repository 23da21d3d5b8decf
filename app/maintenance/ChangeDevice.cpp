#include "ChangeDevice.h"

ChangeDevice::ChangeDevice(QWidget* parent) : PagePlaceholder(parent, 229) {}
