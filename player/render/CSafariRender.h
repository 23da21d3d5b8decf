// The renderer of every render type but 4: the picture view (or, for fish-eye use, the fish-eye
// view of the fish-eye module). Also the image writer that every PNG and JPEG 2000 capture uses.
#pragma once

#include "AppleRenderImplView.h"
#include "CBaseRender.h"
#include "FishEyeAppleRenderImplView.h"

#include <memory>


class CSafariRender : public CBaseRender {
public:
    CSafariRender(void* play_window, bool fisheye_view);
    ~CSafariRender() override;

    int32_t Update(__JT_PICTURE_S__* picture, bool& flag) override;
    int32_t FishSetMode(int32_t type) override;
    int32_t FishControl(void* request) override;

    AppleRenderImplView* View() const { return view_.get(); }
    FishEyeAppleRenderImplView* FishView() const { return fish_view_.get(); }

    // Encodes the packed RGB picture (frame width x height, rows top first): PNG to the callback
    // in modes 1 and 2; PNG or JPEG 2000 (type 2) to the file in mode 3. False on any failure.
    static bool SaveImageWithoutLock(const __JT_DEC_FRAME_S__* frame, const _CAPTURE_CALLBACK_PARAM_& param,
                                     uint8_t* rgb);

private:
    std::unique_ptr<AppleRenderImplView> view_;
    std::unique_ptr<FishEyeAppleRenderImplView> fish_view_;
};
