#pragma once

#include "PagePlaceholder.h"

class ToolBarFrame;

class ImportExportFrame : public PagePlaceholder {
    Q_OBJECT
public:
    explicit ImportExportFrame(QWidget* parent = nullptr);

    ToolBarFrame* toolBar = nullptr;
};
