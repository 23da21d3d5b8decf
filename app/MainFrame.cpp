/*
 * Gives the window its starting size of 1024 by 680 pixels.
 */
#include "MainFrame.h"

MainFrame::MainFrame(QWidget* parent) : QFrame(parent)
{
    resize(1024, 680);
}

MainFrame::~MainFrame() = default;
