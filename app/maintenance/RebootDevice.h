#pragma once

#include "PagePlaceholder.h"

class ToolBarFrame;

class RebootDevice : public PagePlaceholder {
    Q_OBJECT
public:
    explicit RebootDevice(QWidget* parent = nullptr);

    void setMainToolBar(ToolBarFrame* toolBar) { toolBar_ = toolBar; }
    ToolBarFrame* mainToolBar() const { return toolBar_; }

private:
    ToolBarFrame* toolBar_ = nullptr;
};
