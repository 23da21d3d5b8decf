/*
 * Puts GL views into a Qt widget. A core profile surface is a native window inside a container,
 * with its own context that render threads take in turn; a compatibility surface is a
 * QOpenGLWidget drawn on the GUI thread. Widgets are made and deleted on the GUI thread, creation
 * waiting for it and deletion being queued to it when asked for elsewhere. Their callbacks hold
 * the event gate by shared pointer, and guarded pointers notice a widget the parent has already
 * deleted. No reshape reaches the view before Attach.
 */
#include "WidgetViewHost.h"

#include "QtGLContextHolder.h"
#include "SurfaceEventGate.h"

#include <QApplication>
#include <QEvent>
#include <QExposeEvent>
#include <QLabel>
#include <QMetaObject>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QThread>
#include <QWindow>

#include <array>
#include <atomic>
#include <functional>

namespace jtplay {

namespace {

// False without an application, in which case RunOnGuiThreadAndWait still calls f directly.
bool IsGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void RunOnGuiThreadAndWait(const std::function<void()>& f) {
    if (IsGuiThread() || !QCoreApplication::instance())
        f();
    else
        QMetaObject::invokeMethod(QCoreApplication::instance(), f, Qt::BlockingQueuedConnection);
}

// Keeps a child filling its parent.
class FillParent : public QObject {
public:
    // Being a QObject child of child, the filter is deleted with it, and Qt then drops it from the
    // parent's event filters.
    FillParent(QWidget* parent, QWidget* child) : QObject(child), child_(child) {
        parent->installEventFilter(this);
        child->setGeometry(parent->rect());
    }
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::Resize)
            child_->setGeometry(static_cast<QWidget*>(watched)->rect());
        return false;
    }

private:
    QWidget* child_;
};

// The overlay view's window: reports its size once it is exposed and whenever it changes.
class GLChildWindow : public QWindow {
public:
    explicit GLChildWindow(std::function<void(int32_t, int32_t)> reshape) : reshape_(std::move(reshape)) {
        setSurfaceType(QWindow::OpenGLSurface);
    }
    void Enable() { enabled_ = true; Report(); }

protected:
    void exposeEvent(QExposeEvent*) override { Report(); }
    void resizeEvent(QResizeEvent*) override { Report(); }

private:
    void Report() {
        // Enable and the first expose may come in either order; whichever makes both conditions
        // true reports the size.
        if (!enabled_ || !isExposed())
            return;
        // Qt sizes are device independent while GL counts pixels: 640x360 at a ratio of 1.5 is
        // reported as 960x540.
        const qreal dpr = devicePixelRatio();
        const int32_t w = int32_t(width() * dpr), h = int32_t(height() * dpr);
        // Repeated exposes at the same size are dropped; the starting -1 lets the first size
        // through.
        if (w == last_w_ && h == last_h_)
            return;
        last_w_ = w;
        last_h_ = h;
        if (reshape_)
            reshape_(w, h);
    }
    std::function<void(int32_t, int32_t)> reshape_;
    bool enabled_ = false;
    int32_t last_w_ = -1, last_h_ = -1;
};

class CoreWindowSurface : public GLSurface {
public:
    explicit CoreWindowSurface(SurfaceEvents events) : gate_(std::make_shared<SurfaceEventGate>(std::move(events))) {}

    bool Init(QWidget* parent) {
        bool ok = false;
        RunOnGuiThreadAndWait([&] {
            if (!parent)
                return;
            const QSurfaceFormat format = ViewFormat(true);
            // Created before the window, so the window can take the format really granted.
            if (!holder_.Create(format))
                return;
            // The window can outlive this surface, as its deletion may be queued, so the callback
            // captures the gate and the shared size values instead of this.
            auto gate = gate_;
            auto width = width_, height = height_;
            window_ = new GLChildWindow([gate, width, height](int32_t w, int32_t h) {
                *width = w;
                *height = h;
                gate->Reshape(w, h);
            });
            window_->setFormat(holder_.Format());
            // The container owns the window from here, so deleting the container deletes both.
            container_ = QWidget::createWindowContainer(window_, parent);
            container_->setAttribute(Qt::WA_TransparentForMouseEvents);
            new FillParent(parent, container_);
            container_->show();
            ok = true;
        });
        return ok;
    }
    ~CoreWindowSurface() override {
        gate_->Close();
        // The view has freed its GL objects; the context goes before its window.
        holder_.Destroy();
        // The lambda may run after this object is gone, so it keeps its own guarded pointer, which
        // is null if the parent widget deleted the container first.
        QPointer<QWidget> c = container_;
        auto drop = [c] {
            if (c)
                delete c.data();
        };
        if (IsGuiThread())
            drop();
        else if (QCoreApplication::instance())
            QMetaObject::invokeMethod(QCoreApplication::instance(), drop, Qt::QueuedConnection);
    }
    // False once the window is deleted, or when the holder can't make the context current on it; a
    // true result keeps the holder's mutex locked until Unlock.
    bool Lock() override { return window_ && holder_.Acquire(window_); }
    void Unlock() override { holder_.Release(); }
    void Swap() override { holder_.Context()->swapBuffers(window_); }
    // Turns on size reports on the GUI thread, as they touch the window; an already exposed window
    // reports at once.
    void Attach() override {
        QPointer<QWindow> w = window_;
        auto enable = [w] {
            if (w)
                static_cast<GLChildWindow*>(w.data())->Enable();
        };
        if (IsGuiThread())
            enable();
        else
            QMetaObject::invokeMethod(QCoreApplication::instance(), enable, Qt::QueuedConnection);
    }
    void CloseEvents() override { gate_->Close(); }
    void RequestRedraw() override {}  // drawn by the render thread at every picture
    int32_t Width() const override { return *width_; }
    int32_t Height() const override { return *height_; }
    uint32_t DefaultFramebuffer() const override { return holder_.Context()->defaultFramebufferObject(); }
    void* NativeContext() override { return holder_.Context(); }
    void ShowLabel(int32_t, const OsdLabel&) override {}
    void HideLabel(int32_t) override {}

private:
    std::shared_ptr<SurfaceEventGate> gate_;
    QtGLContextHolder holder_;
    QPointer<QWindow> window_;
    QPointer<QWidget> container_;
    std::shared_ptr<std::atomic<int32_t>> width_ = std::make_shared<std::atomic<int32_t>>(0);
    std::shared_ptr<std::atomic<int32_t>> height_ = std::make_shared<std::atomic<int32_t>>(0);
};

class PictureGLWidget : public QOpenGLWidget {
public:
    PictureGLWidget(QWidget* parent, std::shared_ptr<SurfaceEventGate> gate) : QOpenGLWidget(parent), gate_(std::move(gate)) {
        setFormat(ViewFormat(false));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // Tells Lock and Unlock that Qt has already made the context current, so they leave it alone.
    bool in_paint = false;
    std::atomic<int32_t> w{0}, h{0};
    bool enabled = false;

protected:
    void resizeGL(int width, int height) override {
        const qreal dpr = devicePixelRatioF();
        // Stored even while disabled, so Attach can deliver a size that came earlier.
        w = int32_t(width * dpr);
        h = int32_t(height * dpr);
        if (enabled)
            gate_->Reshape(w, h);
    }
    void paintGL() override {
        in_paint = true;
        gate_->Paint();
        in_paint = false;
    }

private:
    std::shared_ptr<SurfaceEventGate> gate_;
};

class PictureWidgetSurface : public GLSurface {
public:
    explicit PictureWidgetSurface(SurfaceEvents events) : gate_(std::make_shared<SurfaceEventGate>(std::move(events))) {}

    bool Init(QWidget* parent) {
        bool ok = false;
        RunOnGuiThreadAndWait([&] {
            if (!parent)
                return;
            widget_ = new PictureGLWidget(parent, gate_);
            new FillParent(parent, widget_);
            widget_->show();
            ok = true;
        });
        return ok;
    }
    ~PictureWidgetSurface() override {
        gate_->Close();
        QPointer<PictureGLWidget> w = widget_;
        // The labels are the widget's children; a guarded pointer whose label is gone is null, and
        // deleting null does nothing.
        std::array<QPointer<QLabel>, 36> labels = labels_;
        auto drop = [w, labels] {
            for (auto& l : labels)
                delete l.data();
            delete w.data();
        };
        if (IsGuiThread())
            drop();
        else if (QCoreApplication::instance())
            QMetaObject::invokeMethod(QCoreApplication::instance(), drop, Qt::QueuedConnection);
    }
    // The picture view draws only on the main thread, inside the widget's paint or with the
    // widget's context made current there.
    bool Lock() override {
        // The context is null until Qt initializes the widget, so an attempt to lock before then
        // fails.
        if (!IsGuiThread() || !widget_ || !widget_->context())
            return false;
        if (!widget_->in_paint)
            widget_->makeCurrent();
        // makeCurrent gives no result, so success is checked by comparing contexts.
        return QOpenGLContext::currentContext() == widget_->context();
    }
    // Calling doneCurrent during a paint would take the context away from Qt before it finishes.
    void Unlock() override {
        if (widget_ && !widget_->in_paint)
            widget_->doneCurrent();
    }
    void Swap() override {}  // Qt composes the widget after its paint
    void Attach() override {
        QPointer<PictureGLWidget> w = widget_;
        auto gate = gate_;
        auto enable = [w, gate] {
            if (!w)
                return;
            w->enabled = true;
            // Width 0 means no usable size has arrived yet; with enabled now set, the next
            // resizeGL sends the reshape itself.
            if (w->w > 0)
                gate->Reshape(w->w, w->h);
        };
        if (IsGuiThread())
            enable();
        else
            QMetaObject::invokeMethod(QCoreApplication::instance(), enable, Qt::QueuedConnection);
    }
    void CloseEvents() override { gate_->Close(); }
    void RequestRedraw() override {
        QPointer<PictureGLWidget> w = widget_;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [w] { if (w) w->update(); }, Qt::QueuedConnection);
    }
    int32_t Width() const override { return widget_ ? widget_->w.load() : 0; }
    int32_t Height() const override { return widget_ ? widget_->h.load() : 0; }
    uint32_t DefaultFramebuffer() const override { return widget_ ? widget_->defaultFramebufferObject() : 0; }
    void* NativeContext() override { return widget_ ? widget_->context() : nullptr; }
    // Places or updates a slot's label. The y axis is flipped: in a widget 480 high, y 20 and
    // height 30 put the top edge at 430.
    void ShowLabel(int32_t slot, const OsdLabel& l) override {
        // Slots run from 0 to 35; calls off the GUI thread or outside that range are ignored, here
        // and in HideLabel.
        if (!IsGuiThread() || !widget_ || slot < 0 || slot >= 36)
            return;
        QPointer<QLabel>& label = labels_[size_t(slot)];
        // Made on first use and kept for later calls; HideLabel only hides it.
        if (!label) {
            label = new QLabel(widget_);
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            label->setAutoFillBackground(false);
            label->setTextInteractionFlags(Qt::NoTextInteraction);
        }
        QFont font(QString::fromUtf8(l.font.c_str()));
        // A size of 0 or less keeps the font's default, because Qt rejects such point sizes.
        if (l.font_size > 0)
            font.setPointSize(l.font_size);
        label->setFont(font);
        label->setStyleSheet(QString("background: transparent; border: none; color: rgb(%1,%2,%3);")
                                 .arg(l.red).arg(l.green).arg(l.blue));
        label->setText(QString::fromUtf8(l.text.c_str()));
        // Label boxes count from the lower left; widgets from the top left.
        label->setGeometry(l.x, widget_->height() - l.y - l.height, l.width, l.height);
        label->show();
        label->raise();
    }
    void HideLabel(int32_t slot) override {
        if (!IsGuiThread() || slot < 0 || slot >= 36)
            return;
        if (QLabel* label = labels_[size_t(slot)])
            label->hide();
    }

private:
    std::shared_ptr<SurfaceEventGate> gate_;
    QPointer<PictureGLWidget> widget_;
    std::array<QPointer<QLabel>, 36> labels_;
};

}  // namespace

WidgetViewHost::WidgetViewHost(QWidget* parent) : parent_(parent) {}

// Init fails without a parent widget, and for the core profile also when the context can't be had.
std::unique_ptr<GLSurface> WidgetViewHost::CreateSurface(GLProfile profile, SurfaceEvents events) {
    if (profile == GLProfile::Core32) {
        auto s = std::make_unique<CoreWindowSurface>(std::move(events));
        if (!s->Init(parent_))
            return nullptr;
        return s;
    }
    auto s = std::make_unique<PictureWidgetSurface>(std::move(events));
    if (!s->Init(parent_))
        return nullptr;
    return s;
}

bool WidgetViewHost::OnMainThread() const { return IsGuiThread(); }

}  // namespace jtplay
