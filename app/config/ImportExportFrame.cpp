#include "ImportExportFrame.h"

ImportExportFrame::ImportExportFrame(QWidget* parent) : PagePlaceholder(parent, 112) {}
