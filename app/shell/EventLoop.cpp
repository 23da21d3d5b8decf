#include "EventLoop.h"

#include <QCalendar>
#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <climits>
#include <cstdlib>

EventLoop* EventLoop::s_pEventLoop = nullptr;

EventLoop::EventLoop(int count) : threadCount(count)
{
    if (threadCount == 0)
        threadCount = 2 * QThread::idealThreadCount() + 2;
    if (threadCount < 0)
        return;
    // Qt 5 builds its Gregorian calendar on first use without a lock, and a thread formatting a
    // date while another builds it reads it half made (empty text, or a pure virtual call): build
    // it before any worker runs.
    const QCalendar gregorian;
    Q_UNUSED(gregorian);
    for (int i = 0; i < threadCount; ++i) {
        auto* worker = new WorkThread(this);
        {
            std::lock_guard<std::mutex> g(threadLock);
            idleThreads.append(worker);
            workers.append(worker);
        }
        worker->start();
    }
}

EventLoop::~EventLoop()
{
    stopLoop();
    waitForWorkers(ULONG_MAX);
    qDeleteAll(workers);
}

EventLoop* EventLoop::getLoop()
{
    // The first call comes from main on the GUI thread before any other thread exists.
    if (!s_pEventLoop) {
        s_pEventLoop = new EventLoop(0);
        // Items use the SDKs, libcurl and OpenSSL, whose globals go at exit: the workers end
        // with the application object, before any of those.
        if (QCoreApplication::instance())
            qAddPostRoutine(&EventLoop::shutdownProcessLoop);
        else
            std::atexit(&EventLoop::shutdownProcessLoop);
    }
    return s_pEventLoop;
}

void EventLoop::shutdownProcessLoop()
{
    if (!s_pEventLoop)
        return;
    s_pEventLoop->stopLoop();
    s_pEventLoop->waitForWorkers(ULONG_MAX);
}

bool EventLoop::addWork(WorkFunction function, void* argument, bool priority)
{
    tryAddWork(function, argument, priority);
    return true;
}

bool EventLoop::tryAddWork(WorkFunction function, void* argument, bool priority)
{
    if (stopping.load() || !function)
        return false;
    WorkThread* worker = nullptr;
    {
        // Looking for an idle worker and queueing happen under threadLock, the lock under which a
        // worker checks the queues and parks itself, so no item waits while a worker idles.
        std::lock_guard<std::mutex> tl(threadLock);
        if (stopping.load())
            return false;
        if (idleThreads.isEmpty()) {
            std::lock_guard<std::mutex> ql(queueLock);
            (priority ? priorityQueue : normalQueue).push_back(WorkItem{function, argument});
            return true;
        }
        worker = idleThreads.takeLast();
        busyThreads.append(worker);
        // Handed over before threadLock goes: a stop in between would otherwise let the worker
        // end with the item neither run nor queued.
        std::lock_guard<std::mutex> wl(worker->mutex);
        worker->item = WorkItem{function, argument};
        worker->waitFirst = true;
        worker->condition.notify_one();
    }
    return true;
}

void EventLoop::switchActiveThread(WorkThread* worker)
{
    std::unique_lock<std::mutex> tl(threadLock);
    WorkItem next;
    if (!stopping.load()) {
        std::lock_guard<std::mutex> ql(queueLock);
        if (!priorityQueue.empty()) {
            next = priorityQueue.front();
            priorityQueue.pop_front();
        } else if (!normalQueue.empty()) {
            next = normalQueue.front();
            normalQueue.pop_front();
        }
    }
    if (next.function) {
        tl.unlock();
        std::lock_guard<std::mutex> wl(worker->mutex);
        worker->item = next;
        worker->waitFirst = false;
        return;
    }
    if (!stopping.load() && busyThreads.removeOne(worker))
        idleThreads.append(worker);
}

void EventLoop::stopLoop()
{
    stopping.fetch_add(1);
    // Cleared under threadLock, under which an add checks the flag: nothing is queued after this.
    std::lock_guard<std::mutex> tl(threadLock);
    {
        std::lock_guard<std::mutex> ql(queueLock);
        priorityQueue.clear();
        normalQueue.clear();
    }
    while (!idleThreads.isEmpty()) {
        WorkThread* worker = idleThreads.takeLast();
        std::lock_guard<std::mutex> wl(worker->mutex);
        worker->condition.notify_one();
    }
}

void EventLoop::workerEnded()
{
    std::lock_guard<std::mutex> g(endLock);
    ++endedWorkers;
    endCondition.notify_all();
}

bool EventLoop::waitForWorkers(unsigned long msecs)
{
    QVector<WorkThread*> all;
    {
        std::lock_guard<std::mutex> tl(threadLock);
        all = workers;
    }
    {
        std::unique_lock<std::mutex> g(endLock);
        auto allEnded = [&] { return endedWorkers >= all.size(); };
        if (msecs == ULONG_MAX)
            endCondition.wait(g, allEnded);
        else if (!endCondition.wait_for(g, std::chrono::milliseconds(msecs), allEnded))
            return false;
    }
    for (WorkThread* worker : all)
        worker->join();
    return true;
}

bool EventLoop::isLoopActive() const
{
    std::lock_guard<std::mutex> tl(threadLock);
    return !busyThreads.isEmpty();
}
