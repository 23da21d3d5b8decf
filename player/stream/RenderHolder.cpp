/*
 * Passes each picture of a stream to one taker and looks after the renderer of the bound view.
 * Show copies the gate and the callbacks under the render mutex, calls them with it released, and
 * takes it again to update the renderer. Bind replaces the renderer and, like SetPictureCallback,
 * renews the mark that says whether pictures are wanted. A renderer gets the gate only when Bind
 * creates it, so SetGate has to come first.
 */
#include "stream/RenderHolder.h"

#include "render/CBaseRender.h"

#include "picture/BmpPicture.h"
#include "render/RendererFactory.h"

namespace jtplay {

namespace {
// Bit 13 of the 16-bit field at offset 38 of the frame head marks a fish-eye picture.
bool fisheye_bit(const __JT_PICTURE_S__* p)
{
    // The two bytes are put together low byte first, so bit 13 is bit 5 of byte 39: with head[39]
    // at 0x20 and head[38] at 0, v is 0x2000 and the result is true.
    const uint8_t* head = reinterpret_cast<const uint8_t*>(&p->head);
    const uint16_t v = uint16_t(head[38] | (head[39] << 8));
    return (v & (1u << 13)) != 0;
}
}  // namespace

int RenderHolder::Show(__JT_PICTURE_S__* picture, int channel)
{
    if (picture == nullptr)
        return -2;
    jt_render_callback render_cb;
    void* render_user;
    jt_picture_callback pic_cb;
    void* pic_user;
    CallbackGate* gate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gate = gate_;
        render_cb = callbacks_.RenderCallback();
        render_user = callbacks_.User();
        pic_cb = picture_callback_;
        pic_user = picture_user_;
        width_ = picture->dec.width;
        height_ = picture->dec.height;
        // Counted before the picture is handed on, so Shown() includes pictures that a callback or
        // the renderer then fails to take.
        ++shown_;
    }
    if (render_cb != nullptr) {
        int r = -1;
        if (!CallbackGate::Call(gate, CallbackGate::Kind::Play, [&] { r = render_cb(picture, render_user); }))
            return -1;
        // The owner's 0 and 1 pass through; anything else, such as 5 or -1, becomes -2, which
        // keeps -1 for a closed gate.
        return r == 0 ? 0 : r == 1 ? 1 : -2;
    }
    if (pic_cb != nullptr) {
        // The callback may call into the instance: it runs without the render mutex, on the
        // holder's BMP buffer taken out for the call (a second caller meanwhile makes its own).
        std::vector<uint8_t> bmp;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bmp.swap(bmp_);
        }
        _PictureCallbackInfo_ info{};
        // When the conversion gives no bytes the callback still runs, with null data and length 0,
        // so it has to check the length.
        const size_t n = picture_to_bmp(picture, bmp);
        if (n > 0) {
            info.data = bmp.data();
            info.length = static_cast<int32_t>(n);
            info.time = picture->head.time;
        }
        const bool called = CallbackGate::Call(gate, CallbackGate::Kind::Play, [&] { pic_cb(&info, pic_user); });
        std::lock_guard<std::mutex> lock(mutex_);
        // The buffer goes back so that the next picture can reuse its memory. If another caller
        // has already returned one, that one stays and this one is freed.
        if (bmp_.empty())
            bmp_.swap(bmp);
        return called ? 0 : -1;
    }
    // Only the low 8 bits of the channel fit: channel 300 is stored as 44.
    picture->dec.flags[kPicFlagChannel] = static_cast<uint8_t>(channel);
    const bool fe = fisheye_bit(picture);
    jt_message_callback msg = nullptr;
    void* msg_user = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fisheye_known_ || fe != fisheye_) {
            // A first picture without the bit is only noted, as a plain picture is the expected
            // state. A first picture with it sends 34, and after that each change sends 34 or 35
            // once.
            const bool report = fisheye_known_ || fe;
            fisheye_known_ = true;
            fisheye_ = fe;
            if (report) {
                msg = message_callback_;
                msg_user = message_user_;
            }
        }
    }
    if (msg != nullptr)
        CallbackGate::Call(gate, CallbackGate::Kind::Play, [&] { msg(fe ? 34u : 35u, msg_user); });
    std::lock_guard<std::mutex> lock(mutex_);
    if (renderer_) {
        bool flag = false;
        const int r = renderer_->UpdateBase(picture, flag);
        // Only -2 from the renderer counts as a failure. Any other result gives 0, as does having
        // no renderer.
        return r == -2 ? -2 : 0;
    }
    return 0;
}

void RenderHolder::Bind(void* view, const _SetPlayWndParam_* param)
{
    std::lock_guard<std::mutex> lock(mutex_);
    view_ = view;
    wants_pictures_ = view_ != nullptr || pictures_without_view_;
    if (param != nullptr && param->text != nullptr) {
        text_ = param->text;
        value_ = param->value;
    }
    // The old renderer is destroyed before the new one is created, so two renderers of this holder
    // never exist on one view. With a null view this is the whole unbinding.
    renderer_.reset();
    if (view != nullptr) {
        RendererRequest req;
        req.view = view;
        req.render_type = render_type_;
        req.render_variant = render_variant_;
        renderer_ = RendererFactoryRegistry::Create(req);
        // The fish-eye layout of a view is kept per device identifier and channel.
        if (auto* base = dynamic_cast<CBaseRender*>(renderer_.get())) {
            base->SetFishEyeKey(text_, uint32_t(value_));
            base->SetCallbackGate(gate_);
        }
    }
}

void RenderHolder::SetGate(CallbackGate* gate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = gate;
}

// The view and the wanted mark stay as they are, so pictures keep coming and Show returns 0
// without drawing until the next Bind.
void RenderHolder::DestroyRenderer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    renderer_.reset();
}

void RenderHolder::SetPictureCallback(jt_picture_callback callback, void* user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    picture_callback_ = callback;
    picture_user_ = user;
    if (callback != nullptr)
        pictures_without_view_ = true;
    wants_pictures_ = view_ != nullptr || pictures_without_view_;
}

void RenderHolder::SetCallbacks(const CallbackBlock& block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_ = block;
}

void RenderHolder::SetMessageCallback(jt_message_callback callback, void* user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    message_callback_ = callback;
    message_user_ = user;
}

bool RenderHolder::PictureSize(int* width, int* height) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Fails until a renderer exists and a picture has been shown; the outputs then stay unwritten.
    // Either pointer may be null if that value is not needed.
    if (!renderer_ || width_ == 0)
        return false;
    if (width)
        *width = width_;
    if (height)
        *height = height_;
    return true;
}

uint64_t RenderHolder::Shown() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
}

}  // namespace jtplay
