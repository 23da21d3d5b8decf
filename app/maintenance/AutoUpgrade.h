#pragma once

#include "PagePlaceholder.h"

class ToolBarFrame;

class AutoUpgrade : public PagePlaceholder {
    Q_OBJECT
public:
    explicit AutoUpgrade(QWidget* parent = nullptr);

    ToolBarFrame* toolBar = nullptr;
};
