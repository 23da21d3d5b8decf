/*
 * Passes one GL context between threads. Create leaves the context with no thread; Acquire locks
 * the mutex, pulls the context to the caller and makes it current, and Release undoes this in
 * reverse. The mutex stays locked from a successful Acquire to Release, so both must run on the
 * same thread and can't be nested.
 */
#include "QtGLContextHolder.h"

#include <QThread>

namespace jtplay {

QSurfaceFormat ViewFormat(bool core32) {
    QSurfaceFormat f;
    f.setRenderableType(QSurfaceFormat::OpenGL);
    f.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    f.setDepthBufferSize(24);
    f.setAlphaBufferSize(8);
    if (core32) {
        f.setVersion(3, 2);
        f.setProfile(QSurfaceFormat::CoreProfile);
    } else {
        f.setVersion(2, 1);
        f.setProfile(QSurfaceFormat::CompatibilityProfile);
    }
    // Drawing waits for the display's refresh, as the views ask.
    f.setSwapInterval(1);
    return f;
}

bool QtGLContextHolder::Create(const QSurfaceFormat& format) {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = std::make_unique<QOpenGLContext>();
    context_->setFormat(format);
    if (!context_->create()) {
        context_.reset();
        return false;
    }
    const QSurfaceFormat got = context_->format();
    // The platform may grant less than was asked: 3.1 is refused, 3.2 and 4.1 pass.
    if (format.profile() == QSurfaceFormat::CoreProfile &&
        (got.majorVersion() < 3 || (got.majorVersion() == 3 && got.minorVersion() < 2))) {
        context_.reset();
        return false;
    }
    // Only the owning thread may give the context away, so it lets go here for the first Acquire
    // to take it.
    context_->moveToThread(nullptr);
    return true;
}

QSurfaceFormat QtGLContextHolder::Format() const { return context_ ? context_->format() : QSurfaceFormat(); }

void QtGLContextHolder::PullToThisThread() {
    // Qt allows a thread to take an object that belongs to no thread.
    if (context_->thread() != QThread::currentThread())
        context_->moveToThread(QThread::currentThread());
}

bool QtGLContextHolder::Acquire(QSurface* surface) {
    mutex_.lock();
    if (!context_ || !surface) {
        mutex_.unlock();
        return false;
    }
    PullToThisThread();
    if (!context_->makeCurrent(surface)) {
        context_->moveToThread(nullptr);
        mutex_.unlock();
        return false;
    }
    return true;
}

void QtGLContextHolder::Release() {
    if (context_) {
        context_->doneCurrent();
        context_->moveToThread(nullptr);
    }
    mutex_.unlock();
}

QtGLContextHolder::~QtGLContextHolder() { Destroy(); }

void QtGLContextHolder::Destroy() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The deleting thread must own the context; afterwards Acquire returns false.
    if (context_)
        PullToThisThread();
    context_.reset();
}

}  // namespace jtplay
