#include "RebootDevice.h"

RebootDevice::RebootDevice(QWidget* parent) : PagePlaceholder(parent, 224) {}
