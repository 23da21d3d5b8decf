#pragma once

#include "PagePlaceholder.h"

class QSlider;
class ToolBarFrame;

class OSDConfig : public PagePlaceholder {
    Q_OBJECT
public:
    explicit OSDConfig(QWidget* parent = nullptr);

    // Position sliders of the channel name and the date.
    QSlider* getChnSldX() const { return chnSldX_; }
    QSlider* getChnSldY() const { return chnSldY_; }
    QSlider* getDateSldX() const { return dateSldX_; }
    QSlider* getDateSldY() const { return dateSldY_; }

    ToolBarFrame* toolBar = nullptr;

private:
    QSlider* chnSldX_;
    QSlider* chnSldY_;
    QSlider* dateSldX_;
    QSlider* dateSldY_;
};
