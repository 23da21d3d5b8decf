#pragma once

#include "PagePlaceholder.h"

class ToolBarFrame;

class ChangePassword : public PagePlaceholder {
    Q_OBJECT
public:
    explicit ChangePassword(QWidget* parent = nullptr);

    ToolBarFrame* toolBar = nullptr;
};
