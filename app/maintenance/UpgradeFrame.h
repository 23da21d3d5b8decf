#pragma once

#include "PagePlaceholder.h"

class ToolBarFrame;

class UpgradeFrame : public PagePlaceholder {
    Q_OBJECT
public:
    explicit UpgradeFrame(QWidget* parent = nullptr);

    ToolBarFrame* toolBar = nullptr;
};
