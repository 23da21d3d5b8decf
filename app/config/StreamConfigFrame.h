#pragma once

#include "PagePlaceholder.h"

class ToolBarFrame;

class StreamConfigFrame : public PagePlaceholder {
    Q_OBJECT
public:
    explicit StreamConfigFrame(QWidget* parent = nullptr);

    ToolBarFrame* toolBar = nullptr;
};
