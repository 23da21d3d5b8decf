// One worker of the pool: sleeps while idle, runs the items the pool hands it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

class EventLoop;

using WorkFunction = void (*)(void*);

struct WorkItem {
    WorkFunction function = nullptr;
    void* argument = nullptr;
};

// A plain std::thread rather than a QThread: joining through pthread_join keeps the end of a
// worker visible to ThreadSanitizer, which cannot see through QThread::wait.
class WorkThread {
public:
    explicit WorkThread(EventLoop* loop);
    ~WorkThread();
    WorkThread(const WorkThread&) = delete;
    WorkThread& operator=(const WorkThread&) = delete;

    void start();
    void join();

private:
    friend class EventLoop;
    void run();

    std::thread thread;

    std::condition_variable condition;
    std::mutex mutex;  // guards item, waitFirst and the sleep
    EventLoop* loop;
    WorkItem item;
    bool waitFirst = true;
};
