#pragma once

#include "PagePlaceholder.h"

class ToolBarFrame;

class ExportExcel : public PagePlaceholder {
    Q_OBJECT
public:
    explicit ExportExcel(QWidget* parent = nullptr);

    ToolBarFrame* toolBar = nullptr;
};
