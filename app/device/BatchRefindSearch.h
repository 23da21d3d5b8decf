// The re-find rounds of the batch upgrade, shared by every device waiting at the same time: one
// search per round (multicast or the device SDK's, by the protocol setting) instead of one per
// device, so the traffic grows with the rounds, not with the square of the batch. Each device
// still sees whole rounds: one that joins while a round runs waits for the next, and rounds follow
// each other while any device waits. At a round's end every participant gets its re-find event
// (1025: 11018 found, 11020 again, 11019 limit reached; 11021 when the search could not start).
//
// Answers are matched by the round that asked (the callback's round object) and by MAC; a late
// answer of a round already ended is dropped. GUI thread, except the search callbacks, which only
// note MACs under the round's lock and hand the end to the GUI thread.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

#include <cstdint>

class DeviceInfo;
struct SearchDevRsp;

class BatchRefindSearch : public QObject {
    Q_OBJECT
public:
    static BatchRefindSearch& instance();
    // The record waits in a round; false when no round was ever asked for (never creates the
    // instance, so it is safe while the application shuts down).
    static bool isWaiting(const DeviceInfo* record);

    // The record joins the next round (once, however often it asks).
    void join(DeviceInfo* record);
    // The record leaves its round without an event (Stop).
    void leave(DeviceInfo* record);
    bool waiting(const DeviceInfo* record) const;
    // Forgets every participant and the running round without stopping it, for tests whose played
    // search never ends. The round object is kept alive (and owned) to the end, so a late answer
    // still finds it.
    void forgetAll();

    // Searches started since the process began (benchmarks and tests).
    uint64_t roundsStarted() const { return roundsStarted_; }

    struct Round;

private:
    BatchRefindSearch() = default;
    void startPending();
    void finishRound(Round* round);
    static void multicastResult(const char* json, void* user);
    static void sdkResult(const SearchDevRsp* reply, void* user);

    QList<QPointer<DeviceInfo>> pending_;
    QList<QPointer<DeviceInfo>> running_;
    Round* round_ = nullptr;
    QList<Round*> forgotten_;  // rounds forgetAll let go of while their search could still answer
    bool startQueued_ = false;
    uint64_t roundsStarted_ = 0;
};
