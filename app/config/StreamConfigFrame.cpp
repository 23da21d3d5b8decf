#include "StreamConfigFrame.h"

StreamConfigFrame::StreamConfigFrame(QWidget* parent) : PagePlaceholder(parent, 171) {}
