#pragma once

#include "PagePlaceholder.h"

class ToolBarFrame;

class DeviceInfoFrame : public PagePlaceholder {
    Q_OBJECT
public:
    explicit DeviceInfoFrame(QWidget* parent = nullptr);

    void OnSearchDeviceDone() {}
    ToolBarFrame* toolBar = nullptr;
};
