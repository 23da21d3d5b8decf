// A play window inside the application: the overlay view gets a QWindow with its own OpenGL 3.2
// core context, embedded with QWidget::createWindowContainer and drawn from the render thread;
// the picture view gets a QOpenGLWidget (compatibility profile) drawn on the main thread, with
// its OSD texts as transparent QLabel children. Work for the main thread goes as queued calls.
#pragma once

#include "ViewHost.h"

#include <QPointer>
#include <QWidget>

namespace jtplay {

class WidgetViewHost : public ViewHost {
public:
    explicit WidgetViewHost(QWidget* parent);
    std::unique_ptr<GLSurface> CreateSurface(GLProfile profile, SurfaceEvents events) override;
    bool OnMainThread() const override;
    QWidget* Parent() const { return parent_; }

private:
    QPointer<QWidget> parent_;
};

}  // namespace jtplay
