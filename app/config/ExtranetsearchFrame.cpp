#include "ExtranetsearchFrame.h"

ExtranetsearchFrame::ExtranetsearchFrame(QWidget* parent) : PagePlaceholder(parent, 159) {}
