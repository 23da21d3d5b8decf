// The abstract renderer a play instance owns once it has a view: OSD texts, callbacks, zoom and
// aspect geometry, uploaded overlay pictures, the fish-eye layout key and the fish-eye crop.
// Every drawing operation refuses here; the concrete renderers override what their view can do.
#pragma once

#include "core/CallbackGate.h"
#include "render/OsdTable.h"
#include "render/PictureSlots.h"
#include "render/RenderGeometry.h"
#include "render/RenderTypes.h"
#include "render/PictureRenderer.h"

#include <atomic>
#include <mutex>
#include <string>

class CBaseRender : public jtplay::PictureRenderer {
public:
    CBaseRender(void* play_window, bool fisheye_view, bool keep_hw_pictures);
    ~CBaseRender() override;
    CBaseRender(const CBaseRender&) = delete;
    CBaseRender& operator=(const CBaseRender&) = delete;

    virtual int32_t Update(__JT_PICTURE_S__* picture, bool& flag);
    virtual int32_t RenderActualProportion(int32_t mode);
    virtual int32_t FishSetMode(int32_t type);
    virtual int32_t FishControl(void* request);
    virtual int32_t SetColor(const jt_color* color);
    virtual int32_t DrawLine(const jt_rect* lines, int32_t count);
    virtual int32_t DrawRect(const jt_rect* rects, int32_t count);
    virtual int32_t DrawSolidRect(const jt_rect* rects, int32_t count, float alpha);
    virtual int32_t DrawHollowCircle(const jt_rect* rects, int32_t count);
    virtual int32_t DrawText(const char* text, const jt_rect* rect);
    virtual int32_t UploadPictureFromMemory(const char* data, int32_t length);
    virtual int32_t DeletePicture(int32_t slot);
    virtual int32_t DrawPicture(int32_t slot, const jt_rect* rect, float alpha);
    virtual void ReservedRenderA(int32_t) {}
    virtual int32_t SetZoomCallback(const JTPlayZoomCallbackParam* param);
    virtual void NotifyFishEyeWindow() {}
    virtual int32_t ReservedRenderB(int64_t) { return -1; }
    virtual bool WindowInZoomStatus() { return false; }
    virtual int32_t ReservedRenderC(uint32_t) { return -1; }
    virtual int32_t VideoMouseEvent(int32_t, float, float, float) { return -1; }

    // Hands the picture to Update; a picture carrying a hardware frame is converted first.
    int UpdateBase(__JT_PICTURE_S__* picture, bool& flag) override;

    int32_t SetOsdString(int32_t index, const __osd_info_t& info);
    int32_t RemoveOsdstring(int32_t index);
    int32_t GetAllOsdstring(__osd_info_t* infos, bool* flags);
    int32_t RegisterDrawFun(JTDrawFun callback, void* user, void* window);
    int32_t AdjustViewArea(int32_t left, int32_t right, int32_t top, int32_t bottom);
    void GetPicRectAndBltRect(RECT& pic, RECT& blt, const RECT& view);
    bool NeedOSDOrCallback();
    void SetOSDAndInvokeCallback(void* context, const RECT& rect);

    // Crops to the centred square a fish-eye lens fills; dst holds at least 56 + side^2 * 3 / 2
    // bytes (the description, then packed I420).
    static void CorrectFishEyeFrame(const __JT_DEC_FRAME_S__* src, __JT_DEC_FRAME_S__* dst);
    static void CorrectFishEyeFrame(const __JT_PICTURE_S__* src, __JT_PICTURE_S__* dst);

    // Consistent copies for a view that draws on another thread than the stream play's.
    struct Snapshot {
        int32_t pic_width = 0, pic_height = 0;
        int32_t aspect_mode = 0;
        jtplay::ZoomState zoom;
        std::array<__osd_info_t, jtplay::kOsdSlots> osd{};
        std::array<bool, jtplay::kOsdSlots> osd_in_use{};
        JTDrawFun draw_fun = nullptr;
        void* draw_user = nullptr;
    };
    Snapshot TakeSnapshot() const;

    void SetPictureSize(int32_t width, int32_t height);
    int32_t PictureWidth() const;
    int32_t PictureHeight() const;
    int32_t AspectMode() const;
    jtplay::ZoomState Zoom() const;
    void* PlayWindow() const { return play_window_; }
    bool FishEyeViewWanted() const { return fisheye_view_; }
    const jtplay::SlotImage* SlotPicture(int32_t slot) const { return pictures_.Image(slot); }

    // The gate the user's draw callbacks pass: that of the play instance (none for a renderer
    // made on its own). A stopped player's view still draws its overlay when it is repainted, so
    // they pass until the instance's end.
    void SetCallbackGate(jtplay::CallbackGate* gate) { gate_ = gate; }
    template <class F>
    bool CallDrawCallback(F&& f) const
    {
        return jtplay::CallbackGate::Call(gate_.load(), jtplay::CallbackGate::Kind::UntilEnd, static_cast<F&&>(f));
    }

    void SetSdkwrapperDrawCallback(JTSdkwrapperDrawFun fn, void* user);
    JTSdkwrapperDrawFun SdkwrapperDrawCallback() const { return sdk_draw_fun_; }
    void* SdkwrapperDrawUser() const { return sdk_draw_user_; }
    void SetBeforeRenderCallback(void* fn, void* user) { before_render_fun_ = fn; before_render_user_ = user; }
    void SetMessageCallback(void* fn, void* user) { message_fun_ = fn; message_user_ = user; }
    void SetFishEyeKey(const std::string& device_id, uint32_t channel) { device_id_ = device_id; channel_ = channel; }
    const std::string& DeviceId() const { return device_id_; }
    uint32_t Channel() const { return channel_; }

    // Moves the settings a replacement renderer keeps (the zoom and the zoom callback stay).
    void MoveSettingsTo(CBaseRender& to);

    // The reader of uploaded pictures: the player's PNG reader unless a test installs another
    // (an empty function restores it).
    static void SetPngDecoder(jtplay::PictureSlots::Decoder decoder);

    // Converts a picture holding a hardware frame into a plain one; null when it cannot. The
    // decoder's GetSwPicture unless replaced.
    using SwPictureFn = __JT_PICTURE_S__* (*)(__JT_PICTURE_S__*);
    static void SetSwPictureConverter(SwPictureFn fn);

private:
    void* play_window_;
    bool fisheye_view_;
    bool keep_hw_pictures_;

    mutable std::mutex state_mutex_;  // OSD, zoom, aspect and size, read by main-thread views
    int32_t pic_width_ = 0, pic_height_ = 0;
    jtplay::OsdTable osd_;
    JTDrawFun draw_fun_ = nullptr;
    void* draw_user_ = nullptr;
    jtplay::ZoomState zoom_;
    int32_t aspect_mode_ = 0;

    void* before_render_fun_ = nullptr;
    void* before_render_user_ = nullptr;
    JTSdkwrapperDrawFun sdk_draw_fun_ = nullptr;
    void* sdk_draw_user_ = nullptr;
    jtplay::PictureSlots pictures_;
    JTPlayZoomCallbackParam zoom_callback_{nullptr, nullptr};
    void* message_fun_ = nullptr;
    void* message_user_ = nullptr;
    std::string device_id_;
    uint32_t channel_ = 0;
    std::atomic<jtplay::CallbackGate*> gate_{nullptr};
};
