#include "CSafariRender.h"

#include "render/ImageWriter.h"

#include <vector>

CSafariRender::CSafariRender(void* play_window, bool fisheye_view) : CBaseRender(play_window, fisheye_view, false) {
    // The fish-eye view belongs to the fish-eye module; without it this renderer has no view
    // when one is wanted, and refuses pictures.
    if (!fisheye_view)
        view_ = AppleRenderImplView::initParent(static_cast<jtplay::ViewHost*>(play_window), this);
}

CSafariRender::~CSafariRender() { view_.reset(); }

int32_t CSafariRender::Update(__JT_PICTURE_S__* picture, bool&) {
    if (!view_ || !picture)
        return -1;
    return view_->Update(&picture->dec);
}

int32_t CSafariRender::FishSetMode(int32_t type) { return view_ ? view_->FishSetMode(type) : -1; }
int32_t CSafariRender::FishControl(void* request) { return view_ ? view_->FishControl(request) : -1; }

bool CSafariRender::SaveImageWithoutLock(const __JT_DEC_FRAME_S__* frame, const _CAPTURE_CALLBACK_PARAM_& param,
                                         uint8_t* rgb) {
    return frame && jtplay::ImageWriter::SaveRgb(frame->width, frame->height, param, rgb);
}
