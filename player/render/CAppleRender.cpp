/*
 * Forwards pictures, fish-eye requests and overlay drawing to the MacRenderImplView requested in
 * the constructor. Without a view, the drawing and fish-eye calls return -1. Uploaded pictures
 * pass through the base class before they reach the view. The lines logged around the first drawn
 * picture go to one sink shared by the whole process, or to the player log while none is set.
 */
#include "CAppleRender.h"

#include "core/PlayLog.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_log_mutex;
// The reference leads to the shared object itself, so callers hold g_log_mutex for as long as they
// use it.
std::function<void(const char*)>& log_sink() {
    static std::function<void(const char*)> sink;
    return sink;
}
void log_line(const char* line) {
    // The sink is copied under the lock and called after its release; a sink that calls SetLogSink
    // would otherwise lock the same non-recursive mutex twice.
    std::function<void(const char*)> sink;
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        sink = log_sink();
    }
    if (sink)
        sink(line);
    else
        jtplay::PlayLog::Write("%s", line);
}
}  // namespace

void CAppleRender::SetLogSink(std::function<void(const char*)> sink) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    log_sink() = std::move(sink);
}

CAppleRender::CAppleRender(void* play_window, bool fisheye_view) : CBaseRender(play_window, fisheye_view, false) {
    view_ = MacRenderImplView::initParent(static_cast<jtplay::ViewHost*>(play_window), this);
}

// The view's surface hands its window work to the main thread itself.
CAppleRender::~CAppleRender() { view_.reset(); }

int32_t CAppleRender::Update(__JT_PICTURE_S__* picture, bool&) {
    if (!view_ || !picture)
        return -1;
    char line[128];
    // Until one picture returns 0, each attempt logs a begin and an end line: results -1, -1, 0
    // give three pairs, then nothing more.
    if (!first_picture_drawn_) {
        std::snprintf(line, sizeof line, "===dravo opengles channel:%d, begin", int(picture->head.channel));
        log_line(line);
    }
    const int32_t r = view_->Update(&picture->dec);
    if (first_picture_drawn_)
        return r;
    std::snprintf(line, sizeof line, "===dravo opengles channel:%d, end, ret:%d", int(picture->head.channel), int(r));
    log_line(line);
    if (r == 0)
        first_picture_drawn_ = true;
    return r;
}

int32_t CAppleRender::FishSetMode(int32_t type) { return view_ ? view_->FishSetMode(type) : -1; }
int32_t CAppleRender::FishControl(void* request) { return view_ ? view_->FishControl(request) : -1; }
int32_t CAppleRender::SetColor(const jt_color* color) { return view_ ? view_->SetColor(color) : -1; }
int32_t CAppleRender::DrawLine(const jt_rect* lines, int32_t count) {
    return view_ ? view_->DrawLine(lines, count) : -1;
}
int32_t CAppleRender::DrawRect(const jt_rect* rects, int32_t count) {
    return view_ ? view_->DrawRect(rects, count) : -1;
}
int32_t CAppleRender::DrawSolidRect(const jt_rect* rects, int32_t count, float alpha) {
    return view_ ? view_->DrawSolidRect(rects, count, alpha) : -1;
}
int32_t CAppleRender::DrawHollowCircle(const jt_rect* rects, int32_t count) {
    return view_ ? view_->DrawHollowCircle(rects, count) : -1;
}
int32_t CAppleRender::DrawText(const char* text, const jt_rect* rect) {
    return view_ ? view_->DrawText(text, rect) : -1;
}
int32_t CAppleRender::UploadPictureFromMemory(const char* data, int32_t length) {
    // The view is handed only data the base class has accepted with 0; any other result goes
    // straight back to the caller.
    const int32_t r = CBaseRender::UploadPictureFromMemory(data, length);
    if (r == 0 && view_)
        return view_->UploadPictureFromMemory(data, length);
    return r;
}
int32_t CAppleRender::DeletePicture(int32_t slot) {
    // The base result is dropped. With no view the answer is 0, not the -1 of the drawing calls.
    CBaseRender::DeletePicture(slot);
    return view_ ? view_->DeletePicture(slot) : 0;
}
int32_t CAppleRender::DrawPicture(int32_t slot, const jt_rect* rect, float alpha) {
    return view_ ? view_->DrawPicture(slot, rect, alpha) : -1;
}
bool CAppleRender::WindowInZoomStatus() { return view_ ? view_->WindowInZoomStatus() : false; }
