#pragma once

#include "PagePlaceholder.h"

class ToolBarFrame;

class RecoveryDevice : public PagePlaceholder {
    Q_OBJECT
public:
    explicit RecoveryDevice(QWidget* parent = nullptr);

    void setMainToolBar(ToolBarFrame* toolBar) { toolBar_ = toolBar; }
    ToolBarFrame* mainToolBar() const { return toolBar_; }

private:
    ToolBarFrame* toolBar_ = nullptr;
};
