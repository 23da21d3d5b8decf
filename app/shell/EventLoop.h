// The process-wide worker pool: two FIFO queues, the priority one served first.
#pragma once

#include "WorkThread.h"

#include <QList>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

class EventLoop {
public:
    // count 0: 2 x the ideal thread count + 2 workers; a negative count creates none.
    explicit EventLoop(int count);
    // Only pools made by tests are destroyed; the process-wide one lives until exit.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The process-wide pool; its workers are stopped and joined when the application object
    // goes (or at exit when there is none), whatever the owner of main did.
    static EventLoop* getLoop();
    // Stops the process-wide pool and waits for every running item to end; idempotent.
    static void shutdownProcessLoop();

    void startLoop() {}
    bool addWork(WorkFunction function, void* argument, bool priority);
    // As addWork, but false when the item was refused (pool stopping, no function): the caller
    // keeps its argument and runs its own fallback.
    bool tryAddWork(WorkFunction function, void* argument, bool priority);
    void switchActiveThread(WorkThread* worker);
    // Drops the queued items and lets every worker end after its current item.
    void stopLoop();
    // Waits for the workers to end (after stopLoop); false when one still runs at the deadline.
    bool waitForWorkers(unsigned long msecs);
    bool isLoopActive() const;
    int workerCount() const { return threadCount; }
    bool isStopping() const { return stopping.load() != 0; }
    void workerEnded();  // called by each worker as its thread ends

    static EventLoop* s_pEventLoop;

private:
    int threadCount = 0;
    std::atomic<int> stopping{0};
    // Lock order: threadLock, then queueLock, then a worker's mutex.
    mutable std::mutex queueLock;
    std::deque<WorkItem> normalQueue;
    std::deque<WorkItem> priorityQueue;
    mutable std::mutex threadLock;
    QVector<WorkThread*> idleThreads;
    QList<WorkThread*> busyThreads;
    QVector<WorkThread*> workers;  // every worker, for joining
    std::mutex endLock;
    std::condition_variable endCondition;
    int endedWorkers = 0;
};
