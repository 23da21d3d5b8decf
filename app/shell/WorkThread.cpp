/*
 * Runs a pool worker's loop: wait for an item, run it, report back to the EventLoop, and leave
 * once the loop is stopping and no item is left.
 */
#include "WorkThread.h"

#include "EventLoop.h"

#include <QDebug>

#include <exception>

WorkThread::WorkThread(EventLoop* loop) : loop(loop) {}

WorkThread::~WorkThread()
{
    // A std::thread destroyed while joinable ends the program, so the destructor waits for run()
    // to return.
    join();
}

void WorkThread::start()
{
    thread = std::thread([this] {
        run();
        loop->workerEnded();
    });
}

void WorkThread::join()
{
    if (thread.joinable())
        thread.join();
}

void WorkThread::run()
{
    for (;;) {
        WorkItem current;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (waitFirst)
                condition.wait(lock, [this] { return item.function != nullptr || loop->isStopping(); });
            else
                waitFirst = true;
            // Taken and cleared under the lock, then run without it, so a new item can be handed
            // over meanwhile.
            current = item;
            item = WorkItem();
        }
        if (current.function) {
            // A failing item must not end the worker.
            try {
                current.function(current.argument);
            } catch (const std::exception& e) {
                qWarning() << "work item failed:" << e.what();
            } catch (...) {
                qWarning() << "work item failed";
            }
        }
        loop->switchActiveThread(this);
        if (loop->isStopping()) {
            // An item handed over before the stop is still run; the next pass does not sleep
            // because item is set.
            std::lock_guard<std::mutex> lock(mutex);
            if (!item.function)
                return;
        }
    }
}
