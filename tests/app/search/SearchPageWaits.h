#pragma once
// The search page against devsim in a test bed: a search run to its end, searches until the table
// holds what a test looks for, the LAN record at an address.

#include "DeviceInfoMng.h"
#include "FixedField.h"
#include "SearchFrame.h"
#include "RepeatedSearch.h"
#include "Singleton.h"

#include <QSignalSpy>
#include <QString>
#include <QStringList>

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

// Searches until the table holds what `found` looks for (see RepeatedSearch.h).
inline bool searchUntil(SearchFrame& page, const std::function<bool()>& found)
{
    return searchUntil([&] { return searchAndWait(page); }, found);
}

// Searches until the table holds a record at each of `ips`.
inline bool searchUntilFound(SearchFrame& page, const QStringList& ips)
{
    return searchUntil(page, [&] {
        for (const QString& ip : ips)
            if (!recordAt(ip))
                return false;
        return true;
    });
}

}  // namespace jttest
