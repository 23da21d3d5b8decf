#pragma once
// The connection codes a record receives, in order: installed as the record's event filter.

#include "DeviceEventTypes.h"
#include "QConnectEvent.h"

#include <QEvent>
#include <QObject>
#include <QTest>

#include <functional>
#include <vector>

namespace jttest {

class ConnectLog : public QObject {
public:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (static_cast<int>(e->type()) == DeviceEventType::Connect)
            codes.push_back(static_cast<QConnectEvent*>(e)->code());
        return false;
    }
    // Waits (the event loop running) up to `ms` for a code `match` takes.
    bool waitFor(const std::function<bool(int)>& match, int ms = 20000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            for (int c : codes)
                if (match(c))
                    return true;
            QTest::qWait(20);
        }
        return false;
    }
    std::vector<int> codes;
};

}  // namespace jttest
