#include "OSDConfig.h"

#include <QLayout>
#include <QSlider>

OSDConfig::OSDConfig(QWidget* parent) : PagePlaceholder(parent, 180)
{
    for (QSlider** s : {&chnSldX_, &chnSldY_, &dateSldX_, &dateSldY_}) {
        *s = new QSlider(Qt::Horizontal, this);
        (*s)->setRange(0, 100);
        layout()->addWidget(*s);
    }
}
