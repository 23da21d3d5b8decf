// One IP-range search of the IP-range search page: the callbacks of either road land here, on the
// search threads; the records made are collected under the run's lock, sorted by address at each
// end marker and handed to the page as a posted event (ExtranetResultEvent). The page may go away
// while a search still runs: detach() under the same lock stops every later post, and the run
// frees its records itself then. The run frees itself after the final end marker.
#pragma once

#include "JTNet.h"

#include <QEvent>
#include <QList>
#include <QObject>

#include <mutex>

class DeviceInfo;

class ExtranetResultEvent : public QEvent {
public:
    static constexpr int kType = 1002;   // the search-finished event
    ExtranetResultEvent(quint64 run, QList<DeviceInfo*> records, bool final)
        : QEvent(static_cast<QEvent::Type>(kType)), run(run), records(std::move(records)), final(final)
    {
    }
    const quint64 run;
    const QList<DeviceInfo*> records;   // every record of the run so far, in address order
    const bool final;                   // the run has ended: no later event carries its records
};

class ExtranetSearchRun {
public:
    ExtranetSearchRun(QObject* page, quint64 id) : page_(page), id_(id) {}
    ExtranetSearchRun(const ExtranetSearchRun&) = delete;
    ExtranetSearchRun& operator=(const ExtranetSearchRun&) = delete;

    // The page is going: nothing is posted to it any more.
    void detach();
    // Both roads' callbacks (user: the run).
    static void sdkCallback(const SearchDevRsp* reply, void* user);
    static void jsonCallback(const char* json, void* user);
    // The reply record of one JSON result; false when the text is not a JSON object.
    static bool parseReply(const char* json, SearchDevRsp* out);
    // The JSON road's request.
    static QByteArray jsonRequest(int edition, const QString& first, const QString& last);

private:
    void add(const SearchDevRsp& reply);
    // Sorts and posts what the run holds; a final end also frees the run.
    void endMarker(bool final);

    std::mutex lock_;
    QObject* page_;
    const quint64 id_;
    QList<DeviceInfo*> pending_;
};
