#include "DeviceInfoFrame.h"

DeviceInfoFrame::DeviceInfoFrame(QWidget* parent) : PagePlaceholder(parent, 95) {}
