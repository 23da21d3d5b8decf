/*
 * Only passes the parent on to QWidget; the class exists for its signal.
 */
#include "BaseDialogFrame.h"

BaseDialogFrame::BaseDialogFrame(QWidget* parent) : QWidget(parent) {}
