#include "InitialDevice.h"

InitialDevice::InitialDevice(QWidget* parent) : PagePlaceholder(parent, 199) {}
