// What a page offers the device records: redraw one record's row of its table.
//
// A record calls these only on the GUI thread (results from worker and callback threads are
// handed over by the record itself), so an implementation may touch its model directly.
#pragma once

class DeviceInfo;

class DeviceRowView {
public:
    // finished: the operation on the record has ended; the page drops the record from its work list.
    virtual void updateTableView(DeviceInfo* record, bool finished) = 0;

protected:
    ~DeviceRowView() = default;
};

// The search page's form: remove also takes the record out of the page's work list under its lock.
class SearchRowView {
public:
    virtual void updateTableView(DeviceInfo* record, bool finished, bool remove) = 0;

protected:
    ~SearchRowView() = default;
};
