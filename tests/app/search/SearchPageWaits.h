#pragma once
// The search page against devsim in a test bed: a search run to its end, searches until the table
// holds what a test looks for, the LAN record at an address.

#include "DeviceInfoMng.h"
#include "FixedField.h"
#include "SearchFrame.h"
#include "Singleton.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QString>

#include <functional>

namespace jttest {

// The address a record's search reply carries.
inline QString ipOf(const DeviceInfo* d)
{
    return fixedText(d->searchRsp.ip);
}

// The LAN record at `ip`, or null.
inline DeviceInfo* recordAt(const QString& ip)
{
    for (DeviceInfo* d : Singleton<DeviceInfoMng>::instance()->lanList)
        if (ipOf(d) == ip)
            return d;
    return nullptr;
}

// Starts the page's search and waits up to 15 s for its end.
inline bool searchAndWait(SearchFrame& page)
{
    QSignalSpy done(&page, &SearchFrame::searchFinished);
    page.SearchOnLineDevice();
    return done.wait(15000);
}

// Searches until the table holds what `found` looks for, to a deadline with room: devsim answers
// from the same machine, and on a loaded one its answers may miss a search's short window, as a
// real device's would not. False when no search ended or none found it in time.
inline bool searchUntil(SearchFrame& page, const std::function<bool()>& found, int deadlineMs = 90000)
{
    QElapsedTimer clock;
    clock.start();
    do {
        if (!searchAndWait(page))
            return false;
        if (found())
            return true;
    } while (clock.elapsed() < deadlineMs);
    return false;
}

}  // namespace jttest
