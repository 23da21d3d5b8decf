// One worker of the pool: sleeps while idle, runs the items the pool hands it.
#pragma once

#include <QThread>

#include <condition_variable>
#include <mutex>

class EventLoop;

using WorkFunction = void (*)(void*);

struct WorkItem {
    WorkFunction function = nullptr;
    void* argument = nullptr;
};

class WorkThread : public QThread {
public:
    explicit WorkThread(EventLoop* loop, QObject* parent = nullptr);

protected:
    void run() override;

private:
    friend class EventLoop;

    std::condition_variable condition;
    std::mutex mutex;  // guards item, waitFirst and the sleep
    EventLoop* loop;
    WorkItem item;
    bool waitFirst = true;
};
