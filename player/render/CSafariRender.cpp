/*
 * Sends frames and fish-eye requests to one of two views, chosen once in the constructor by
 * fisheye_view. The pointer to the other view stays null; if the chosen one could not be made,
 * both are null and these calls return -1.
 */
#include "CSafariRender.h"

#include "render/ImageWriter.h"

#include <vector>

CSafariRender::CSafariRender(void* play_window, bool fisheye_view) : CBaseRender(play_window, fisheye_view, false) {
    auto* host = static_cast<jtplay::ViewHost*>(play_window);
    if (fisheye_view)
        fish_view_ = FishEyeAppleRenderImplView::initParent(host, this);
    else
        view_ = AppleRenderImplView::initParent(host, this);
}

CSafariRender::~CSafariRender() {
    // The views were given this renderer, so they end while its base part still exists.
    view_.reset();
    fish_view_.reset();
}

int32_t CSafariRender::Update(__JT_PICTURE_S__* picture, bool&) {
    if (!picture)
        return -1;
    if (fish_view_)
        return fish_view_->Update(&picture->dec);
    return view_ ? view_->Update(&picture->dec) : -1;
}

int32_t CSafariRender::FishSetMode(int32_t type) {
    if (fish_view_)
        return fish_view_->FishSetMode(type);
    return view_ ? view_->FishSetMode(type) : -1;
}

int32_t CSafariRender::FishControl(void* request) {
    if (fish_view_)
        return fish_view_->FishControl(request);
    return view_ ? view_->FishControl(request) : -1;
}

bool CSafariRender::SaveImageWithoutLock(const __JT_DEC_FRAME_S__* frame, const _CAPTURE_CALLBACK_PARAM_& param,
                                         uint8_t* rgb) {
    // Only the size is taken from the frame; the pixels come from rgb. A null frame gives false.
    return frame && jtplay::ImageWriter::SaveRgb(frame->width, frame->height, param, rgb);
}
