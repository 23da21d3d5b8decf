// A QOpenGLContext that any thread may take in turn. Qt lets only the owning thread make a
// context current, so between uses the context belongs to no thread and the next user pulls it
// to its own: the stream play's render tasks run on whichever pool thread is free.
#pragma once

#include <QOpenGLContext>
#include <QSurface>
#include <QSurfaceFormat>

#include <memory>
#include <mutex>

namespace jtplay {

class QtGLContextHolder {
public:
    // Creates the context on the calling thread; false when the format cannot be had.
    bool Create(const QSurfaceFormat& format);
    QSurfaceFormat Format() const;
    // Locks and makes current on `surface`; on false nothing is held.
    bool Acquire(QSurface* surface);
    void Release();  // done current, handed back to no thread, unlocked
    QOpenGLContext* Context() const { return context_.get(); }
    void Destroy();  // deletes the context from the calling thread
    ~QtGLContextHolder();

private:
    void PullToThisThread();
    std::mutex mutex_;
    std::unique_ptr<QOpenGLContext> context_;
};

// A core or compatibility format as the views ask for it.
QSurfaceFormat ViewFormat(bool core32);

}  // namespace jtplay
