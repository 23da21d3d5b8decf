#pragma once

#include "PagePlaceholder.h"

class ToolBarFrame;

class ExtranetsearchFrame : public PagePlaceholder {
    Q_OBJECT
public:
    explicit ExtranetsearchFrame(QWidget* parent = nullptr);

    ToolBarFrame* toolBar = nullptr;
};
