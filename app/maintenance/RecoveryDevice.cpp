#include "RecoveryDevice.h"

RecoveryDevice::RecoveryDevice(QWidget* parent) : PagePlaceholder(parent, 196) {}
