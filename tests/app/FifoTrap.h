// A FIFO where a test expects a file. Whatever still waits in open(2) on it once the deadline has
// passed is let go (the FIFO is opened from the other end), so that code which blocks on it fails
// its test rather than hanging the program.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class FifoTrap {
public:
    explicit FifoTrap(const QString& path, int deadlineMs = 10000)
        : native_(QFile::encodeName(path)), ok_(::mkfifo(native_.constData(), 0600) == 0)
    {
        if (ok_)
            watchdog_ = std::thread([this, deadlineMs] { watch(deadlineMs); });
    }
    ~FifoTrap()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        wake_.notify_all();
        if (watchdog_.joinable())
            watchdog_.join();
        ::unlink(native_.constData());
    }
    FifoTrap(const FifoTrap&) = delete;
    FifoTrap& operator=(const FifoTrap&) = delete;

    bool ok() const { return ok_; }
    // True once the deadline passed with the trap still set: whatever ran took that long.
    bool sprung() const { return sprung_.load(); }
    // Still a FIFO: nothing replaced or removed it.
    bool intact() const
    {
        struct stat st {};
        return ::lstat(native_.constData(), &st) == 0 && S_ISFIFO(st.st_mode);
    }

private:
    void watch(int deadlineMs)
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (wake_.wait_for(hold, std::chrono::milliseconds(deadlineMs), [this] { return done_; }))
            return;
        // O_RDWR never blocks on a FIFO and is both ends at once: a waiting reader or writer goes on.
        while (!done_) {
            const int fd = ::open(native_.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                sprung_ = true;
                ::close(fd);
            }
            wake_.wait_for(hold, std::chrono::milliseconds(100), [this] { return done_; });
        }
    }

    QByteArray native_;
    bool ok_;
    std::atomic<bool> sprung_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread watchdog_;
};
