// The restore page's selection as the walks answer it: everything but the network (so the
// devices stay where they are), the cloud kind as the dialog offers it.
#pragma once

#include "DefaultSelection.h"

#include <QCheckBox>
#include <QPushButton>

namespace jttest {

inline void chooseAllButTheNetwork(DefaultSelection& d)
{
    if (d.mode == 0) {
        d.m_cAll->click();
        if (d.m_cNetwork->isChecked())
            d.m_cNetwork->click();
    } else if (d.mode == 1) {
        d.m_cHttpAll->click();
        if (d.m_cHttpNetwork->isChecked())
            d.m_cHttpNetwork->click();
    }
    d.m_bConfirm->click();
}

}  // namespace jttest
