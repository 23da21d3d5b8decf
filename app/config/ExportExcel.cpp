#include "ExportExcel.h"

ExportExcel::ExportExcel(QWidget* parent) : PagePlaceholder(parent, 168) {}
