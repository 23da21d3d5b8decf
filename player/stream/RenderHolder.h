// Owns the renderer of one stream instance and hands each picture on: to the render callback,
// else to the picture callback as a BMP, else to the renderer of the bound view.
#pragma once

#include "core/CallbackGate.h"
#include "core/play_types.h"
#include "render/PictureRenderer.h"
#include "render/callback_block.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace jtplay {

class RenderHolder {
public:
    RenderHolder(int render_type, int render_variant) : render_type_(render_type), render_variant_(render_variant) {}

    // 0 shown, 1 the owner took the picture, -2 a failure, -1 nothing shown (a callback that
    // the gate did not let through).
    int Show(__JT_PICTURE_S__* picture, int channel);
    // The gate the callbacks (and those of the renderers made from now on) pass.
    void SetGate(CallbackGate* gate);
    // Binds a view (null unbinds); creates a renderer for a real view.
    void Bind(void* view, const _SetPlayWndParam_* param);
    void DestroyRenderer();
    void SetPictureCallback(jt_picture_callback callback, void* user);
    void SetCallbacks(const CallbackBlock& block);
    void SetMessageCallback(jt_message_callback callback, void* user);
    // A view is bound or a picture callback registered (the mark of a view for pictures without
    // one): pictures are wanted, and recording never takes the record-only path. Takes no lock:
    // the play instance asks with its own mutex held, which a draw callback made under the render
    // mutex may take.
    bool WantsPictures() const { return wants_pictures_.load(); }
    bool PictureSize(int* width, int* height) const;
    uint64_t Shown() const;

    // Runs f with the renderer (null without one), under the render mutex when lock is set.
    // Unlocked calls must not overlap a renderer replacement (the flat API's drawing calls).
    template <class F>
    auto WithRenderer(bool lock, F&& f)
    {
        if (!lock)
            return f(renderer_.get());
        std::lock_guard<std::mutex> guard(mutex_);
        return f(renderer_.get());
    }

private:
    mutable std::mutex mutex_;  // the render mutex
    int render_type_;
    int render_variant_;
    void* view_ = nullptr;
    bool pictures_without_view_ = false;  // a picture callback wants pictures, no view bound
    std::atomic<bool> wants_pictures_{false};
    std::string text_;
    int32_t value_ = 0;
    std::unique_ptr<PictureRenderer> renderer_;
    jt_picture_callback picture_callback_ = nullptr;
    void* picture_user_ = nullptr;
    std::vector<uint8_t> bmp_;
    jt_message_callback message_callback_ = nullptr;
    void* message_user_ = nullptr;
    bool fisheye_known_ = false;
    bool fisheye_ = false;
    CallbackBlock callbacks_;
    int width_ = 0, height_ = 0;
    uint64_t shown_ = 0;
    CallbackGate* gate_ = nullptr;
};

}  // namespace jtplay
