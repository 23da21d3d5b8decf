#pragma once

#include "PagePlaceholder.h"

class ToolBarFrame;

class ChangeDevice : public PagePlaceholder {
    Q_OBJECT
public:
    explicit ChangeDevice(QWidget* parent = nullptr);

    void setMainToolBar(ToolBarFrame* toolBar) { toolBar_ = toolBar; }
    ToolBarFrame* mainToolBar() const { return toolBar_; }

private:
    ToolBarFrame* toolBar_ = nullptr;
};
