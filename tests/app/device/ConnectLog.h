#pragma once
// The connection codes a record receives, in order: installed as the record's event filter.

#include "AppTestSupport.h"
#include "DeviceEventTypes.h"
#include "QConnectEvent.h"

#include <QEvent>
#include <QObject>

#include <algorithm>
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
        return eventually([&] { return std::any_of(codes.begin(), codes.end(), match); }, ms);
    }
    std::vector<int> codes;
};

}  // namespace jttest
