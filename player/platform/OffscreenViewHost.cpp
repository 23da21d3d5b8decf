/*
 * Gives views a surface without a window, drawing into a framebuffer object that can be read back.
 * The host hands its size to a surface on creation and on Resize; the surface stores it and
 * rebuilds its framebuffer at the next Lock, since GL calls need the context current. Events go
 * through a gate shared with queued callbacks, so a callback that runs after the surface is gone
 * finds the gate closed. Host and surface may end in either order; the link and its mutex let a
 * surface unregister only while the host exists.
 */
#include "OffscreenViewHost.h"

#include "QtGLContextHolder.h"
#include "SurfaceEventGate.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QOffscreenSurface>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace jtplay {

namespace {

// Runs f on the GUI thread and waits for it (surfaces of the platform are made there).
void RunOnGuiThread(const std::function<void()>& f) {
    QCoreApplication* app = QCoreApplication::instance();
    // A blocking queued call from the GUI thread to itself would deadlock, so f runs directly
    // there, and also when no application exists.
    if (!app || QThread::currentThread() == app->thread()) {
        f();
        return;
    }
    QMetaObject::invokeMethod(app, f, Qt::BlockingQueuedConnection);
}

}  // namespace

class OffscreenGLSurface : public GLSurface {
public:
    OffscreenGLSurface(std::shared_ptr<OffscreenViewHost::Link> link, GLProfile profile, SurfaceEvents events)
        : link_(std::move(link)), profile_(profile), gate_(std::make_shared<SurfaceEventGate>(std::move(events))) {}

    bool Init() {
        if (!holder_.Create(ViewFormat(profile_ == GLProfile::Core32)))
            return false;
        bool ok = false;
        // The surface asks for the format the context really got, so the two match for
        // makeCurrent. Capturing ok by reference works because the call returns after the lambda
        // has run.
        RunOnGuiThread([&] {
            surface_ = std::make_unique<QOffscreenSurface>();
            surface_->setFormat(holder_.Format());
            surface_->create();
            ok = surface_->isValid();
        });
        return ok;
    }

    ~OffscreenGLSurface() override {
        // Closing first waits out an event in progress and stops later ones, before anything they
        // could use is freed.
        gate_->Close();
        {
            // Held across Forget so the host can't be destroyed halfway; its destructor takes the
            // same mutex. The order is link mutex, then the host's mutex_.
            std::lock_guard<std::mutex> lock(link_->mutex);
            if (link_->host != nullptr)
                link_->host->Forget(this);
        }
        if (holder_.Acquire(surface_.get())) {
            fbo_.reset();
            holder_.Release();
        }
        // The surface goes on the GUI thread, without waiting for it: that thread may be
        // waiting for this one (a view can end on whichever thread let go of its player last).
        QOffscreenSurface* s = surface_.release();
        QCoreApplication* app = QCoreApplication::instance();
        if (s != nullptr && app != nullptr && QThread::currentThread() != app->thread())
            QMetaObject::invokeMethod(app, [s] { delete s; }, Qt::QueuedConnection);
        else
            delete s;
    }

    bool Lock() override {
        if (!holder_.Acquire(surface_.get()))
            return false;
        const int32_t w = width_.load(), h = height_.load();
        // Resize only stores numbers, so the change lands here: a 640x480 buffer with a stored
        // size of 800x600 is dropped and remade. With a zero side none is made, Lock still
        // succeeds and DefaultFramebuffer gives 0.
        if (!fbo_ || fbo_->width() != w || fbo_->height() != h) {
            fbo_.reset();
            if (w > 0 && h > 0) {
                QOpenGLFramebufferObjectFormat f;
                f.setAttachment(QOpenGLFramebufferObject::Depth);
                fbo_ = std::make_unique<QOpenGLFramebufferObject>(w, h, f);
            }
        }
        if (fbo_)
            fbo_->bind();
        return true;
    }
    void Unlock() override { holder_.Release(); }
    void Swap() override {
        holder_.Context()->functions()->glFinish();
        ++swaps_;
    }
    void Attach() override {
        attached_ = true;
        gate_->Reshape(width_, height_);
    }
    void CloseEvents() override { gate_->Close(); }
    void RequestRedraw() override {
        // Three requests before the event loop gets to them queue one paint. The flag is cleared
        // before Paint, so a request made while painting queues another.
        if (redraw_pending_->exchange(true))
            return;
        auto gate = gate_;
        auto pending = redraw_pending_;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [gate, pending] {
                *pending = false;
                gate->Paint();
            },
            Qt::QueuedConnection);
    }
    int32_t Width() const override { return width_; }
    int32_t Height() const override { return height_; }
    uint32_t DefaultFramebuffer() const override { return fbo_ ? fbo_->handle() : 0; }
    void* NativeContext() override { return holder_.Context(); }
    void ShowLabel(int32_t slot, const OsdLabel& label) override {
        std::lock_guard<std::mutex> lock(labels_mutex_);
        labels_[slot] = label;
    }
    void HideLabel(int32_t slot) override {
        std::lock_guard<std::mutex> lock(labels_mutex_);
        labels_.erase(slot);
    }

    void Resize(int32_t w, int32_t h) {
        width_ = w;
        height_ = h;
        if (attached_)
            gate_->Reshape(w, h);
    }
    void SetInitialSize(int32_t w, int32_t h) {
        width_ = w;
        height_ = h;
    }

    // Takes the lock itself, so the caller must not hold it: the holder's mutex isn't recursive.
    // The result is empty when locking fails or a side is zero.
    std::vector<uint8_t> ReadPixels() {
        std::vector<uint8_t> out;
        if (!Lock())
            return out;
        const int32_t w = width_, h = height_;
        if (fbo_ && w > 0 && h > 0) {
            std::vector<uint8_t> raw(size_t(w) * size_t(h) * 4);
            auto* f = holder_.Context()->functions();
            f->glPixelStorei(GL_PACK_ALIGNMENT, 1);
            f->glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
            out.resize(raw.size());
            const size_t row = size_t(w) * 4;
            // GL returns the bottom row first; with h = 3, output row 0 comes from raw row 2.
            for (int32_t y = 0; y < h; ++y)
                std::memcpy(&out[size_t(y) * row], &raw[size_t(h - 1 - y) * row], row);
        }
        Unlock();
        return out;
    }
    std::map<int32_t, OsdLabel> Labels() {
        std::lock_guard<std::mutex> lock(labels_mutex_);
        return labels_;
    }
    uint64_t Swaps() const { return swaps_; }

private:
    std::shared_ptr<OffscreenViewHost::Link> link_;
    GLProfile profile_;
    std::shared_ptr<SurfaceEventGate> gate_;
    QtGLContextHolder holder_;
    std::unique_ptr<QOffscreenSurface> surface_;
    std::unique_ptr<QOpenGLFramebufferObject> fbo_;
    std::atomic<int32_t> width_{0}, height_{0};
    std::atomic<bool> attached_{false};
    std::shared_ptr<std::atomic<bool>> redraw_pending_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<uint64_t> swaps_{0};
    std::mutex labels_mutex_;
    std::map<int32_t, OsdLabel> labels_;
};

OffscreenViewHost::OffscreenViewHost(int32_t width, int32_t height)
    : link_(std::make_shared<Link>()), width_(width), height_(height) {
    link_->host = this;
}

OffscreenViewHost::~OffscreenViewHost() {
    // Waits for a surface that is inside Forget; surfaces ending later see null and skip it.
    std::lock_guard<std::mutex> lock(link_->mutex);
    link_->host = nullptr;
}

std::unique_ptr<GLSurface> OffscreenViewHost::CreateSurface(GLProfile profile, SurfaceEvents events) {
    auto s = std::make_unique<OffscreenGLSurface>(link_, profile, std::move(events));
    // Init may wait for the GUI thread, so mutex_ is taken only after it; otherwise a GUI thread
    // blocked on mutex_ in Resize would deadlock with it.
    if (!s->Init())
        return nullptr;
    // Size and registration happen under one lock, so a concurrent Resize is either seen here or
    // finds the surface in the list.
    std::lock_guard<std::mutex> lock(mutex_);
    s->SetInitialSize(width_, height_);
    surfaces_.push_back(s.get());
    return s;
}

bool OffscreenViewHost::OnMainThread() const {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void OffscreenViewHost::Resize(int32_t width, int32_t height) {
    std::vector<OffscreenGLSurface*> list;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        width_ = width;
        height_ = height;
        list = surfaces_;
    }
    for (auto* s : list)
        s->Resize(width, height);
}

void OffscreenViewHost::Forget(OffscreenGLSurface* s) {
    std::lock_guard<std::mutex> lock(mutex_);
    surfaces_.erase(std::remove(surfaces_.begin(), surfaces_.end(), s), surfaces_.end());
}

size_t OffscreenViewHost::Surfaces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return surfaces_.size();
}

std::vector<uint8_t> OffscreenViewHost::ReadPixels(GLSurface* surface) {
    auto* s = dynamic_cast<OffscreenGLSurface*>(surface);
    return s ? s->ReadPixels() : std::vector<uint8_t>{};
}

std::map<int32_t, OsdLabel> OffscreenViewHost::Labels(GLSurface* surface) {
    auto* s = dynamic_cast<OffscreenGLSurface*>(surface);
    return s ? s->Labels() : std::map<int32_t, OsdLabel>{};
}

uint64_t OffscreenViewHost::Swaps(GLSurface* surface) {
    auto* s = dynamic_cast<OffscreenGLSurface*>(surface);
    return s ? s->Swaps() : 0;
}

}  // namespace jtplay
