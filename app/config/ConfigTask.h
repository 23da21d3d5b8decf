// Runs a configuration page's device work on the worker pool and hands the result back to its
// owner on the GUI thread, so the window stays responsive while a device takes its time.
//
//   ConfigTask task_{this};
//   task_.run<bool>([=] { return talkToDevice(); }, [this](bool ok) { show(ok); });
//
// The result is dropped when the owner is gone by then: the owner's task object clears the way
// back under its lock before the owner's members go, and a queued result dies with the owner.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

class ConfigTask {
public:
    explicit ConfigTask(QObject* owner);
    ~ConfigTask();
    ConfigTask(const ConfigTask&) = delete;
    ConfigTask& operator=(const ConfigTask&) = delete;

    // False when the pool took no work (nothing runs, `done` is not called).
    template <typename R>
    bool run(std::function<R()> work, std::function<void(R)> done)
    {
        auto way = way_;
        return queue([way, work = std::move(work), done = std::move(done)]() mutable {
            auto result = std::make_shared<R>(work());
            std::lock_guard<std::mutex> lock(way->mutex);
            if (way->owner)
                QMetaObject::invokeMethod(way->owner, [done, result] { done(*result); }, Qt::QueuedConnection);
        });
    }
    // Work items of this owner still queued or running.
    int pending() const;

private:
    struct Way {
        std::mutex mutex;
        QObject* owner = nullptr;
        int pending = 0;
    };
    bool queue(std::function<void()> job);

    std::shared_ptr<Way> way_;
};
