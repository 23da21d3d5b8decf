// The renderer of render type 4: the overlay view (YUV shader, overlay primitives and pictures).
#pragma once

#include "CBaseRender.h"
#include "MacRenderImplView.h"

#include <functional>
#include <memory>

class CAppleRender : public CBaseRender {
public:
    // play_window is a jtplay::ViewHost.
    CAppleRender(void* play_window, bool fisheye_view);
    ~CAppleRender() override;

    int32_t Update(__JT_PICTURE_S__* picture, bool& flag) override;
    int32_t FishSetMode(int32_t type) override;
    int32_t FishControl(void* request) override;
    int32_t SetColor(const jt_color* color) override;
    int32_t DrawLine(const jt_rect* lines, int32_t count) override;
    int32_t DrawRect(const jt_rect* rects, int32_t count) override;
    int32_t DrawSolidRect(const jt_rect* rects, int32_t count, float alpha) override;
    int32_t DrawHollowCircle(const jt_rect* rects, int32_t count) override;
    int32_t DrawText(const char* text, const jt_rect* rect) override;
    int32_t UploadPictureFromMemory(const char* data, int32_t length) override;
    int32_t DeletePicture(int32_t slot) override;
    int32_t DrawPicture(int32_t slot, const jt_rect* rect, float alpha) override;
    bool WindowInZoomStatus() override;

    MacRenderImplView* View() const { return view_.get(); }

    // Where the start-up lines go: the player log unless a test installs a sink.
    static void SetLogSink(std::function<void(const char* line)> sink);

private:
    std::unique_ptr<MacRenderImplView> view_;
    bool first_picture_drawn_ = false;
};
