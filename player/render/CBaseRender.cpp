/*
 * Carries each picture from the play instance to a concrete renderer and keeps the settings that
 * renderers share. UpdateBase is the entry: it replaces a hardware frame by a converted copy where
 * needed, then calls the virtual Update. OSD texts, the user's draw callback, picture size, aspect
 * mode and zoom are guarded by state_mutex_, and a view reads them one by one or together through
 * TakeSnapshot. A separate process-wide mutex guards the replaceable PNG reader and picture
 * converter. Draw callbacks, the reader and the converter run with neither mutex held.
 */
#include "render/CBaseRender.h"

#include "decoder/FFmpegDecoderBase.h"
#include "png/wz_png.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Guards png_decoder() and g_sw_picture, which all renderers of the process share.
std::mutex g_hooks_mutex;

// The player's PNG reader, with a 56-byte image record in front of the rows.
bool DecodeWithWzPng(const uint8_t* data, int32_t length, jtplay::SlotImage& out) {
    if (!data || length <= 0)
        return false;
    uint8_t* block = wz_png::read_from_memory(data, size_t(length), sizeof(wz_png_image));
    if (!block)
        return false;
    // out.block owns the whole allocation and out.pixels points into it, so the pixels live only
    // as long as the block.
    out.block.reset(block);
    wz_png_image rec;
    std::memcpy(&rec, block, sizeof rec);
    out.pixels = block + sizeof(wz_png_image);
    out.width = rec.width;
    out.height = rec.height;
    out.stride = rec.stride;
    // Example for the channel choice below: at width 10 an RGB row takes 30 bytes, padded to 32,
    // which is at least 30 and gives 3; a grey row takes 12 and gives 1. At width 1 both are
    // padded to 4 bytes, so the stride tells nothing and 1 is used.
    out.has_alpha = rec.has_alpha;
    // Rows are width x channels rounded up to 4 bytes: 4 with alpha, else 3 (RGB) or 1.
    out.channels = rec.has_alpha ? 4 : (rec.width > 1 ? (rec.stride >= rec.width * 3 ? 3 : 1) : 1);
    return true;
}

jtplay::PictureSlots::Decoder& png_decoder() {
    static jtplay::PictureSlots::Decoder d = DecodeWithWzPng;
    return d;
}
CBaseRender::SwPictureFn g_sw_picture = &CFFmpegDecoderBase::GetSwPicture;

// Returns a copy, so a long decode does not hold g_hooks_mutex and a decoder may be replaced while
// another thread still runs the old one.
jtplay::PictureSlots::Decoder current_png_decoder() {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    return png_decoder();
}

}  // namespace

void CBaseRender::SetPngDecoder(jtplay::PictureSlots::Decoder decoder) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    png_decoder() = decoder ? std::move(decoder) : jtplay::PictureSlots::Decoder(DecodeWithWzPng);
}

// A null fn is stored as it is, unlike in SetPngDecoder; UpdateBase then returns -1 for each
// hardware picture it would have to convert.
void CBaseRender::SetSwPictureConverter(SwPictureFn fn) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    g_sw_picture = fn;
}

CBaseRender::CBaseRender(void* play_window, bool fisheye_view, bool keep_hw_pictures)
    : play_window_(play_window), fisheye_view_(fisheye_view), keep_hw_pictures_(keep_hw_pictures),
      pictures_([](const uint8_t* data, int32_t length, jtplay::SlotImage& out) {
          // Looked up at each decode and not at construction, so SetPngDecoder also takes effect
          // for renderers that already exist.
          auto decoder = current_png_decoder();
          return decoder && decoder(data, length, out);
      }) {}

CBaseRender::~CBaseRender() {
    for (int32_t slot = 0; slot < jtplay::kPictureSlots; ++slot)
        pictures_.Delete(slot);
}

int32_t CBaseRender::Update(__JT_PICTURE_S__*, bool&) { return -1; }

int32_t CBaseRender::RenderActualProportion(int32_t mode) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    aspect_mode_ = mode;
    return 0;
}

int32_t CBaseRender::FishSetMode(int32_t) { return -1; }
int32_t CBaseRender::FishControl(void*) { return -1; }
int32_t CBaseRender::SetColor(const jt_color*) { return -1; }
int32_t CBaseRender::DrawLine(const jt_rect*, int32_t) { return -1; }
int32_t CBaseRender::DrawRect(const jt_rect*, int32_t) { return -1; }
int32_t CBaseRender::DrawSolidRect(const jt_rect*, int32_t, float) { return -1; }
int32_t CBaseRender::DrawHollowCircle(const jt_rect*, int32_t) { return -1; }
int32_t CBaseRender::DrawText(const char*, const jt_rect*) { return -1; }
int32_t CBaseRender::UploadPictureFromMemory(const char* data, int32_t length) {
    return pictures_.Upload(data, length);
}
int32_t CBaseRender::DeletePicture(int32_t slot) { return pictures_.Delete(slot); }
int32_t CBaseRender::DrawPicture(int32_t, const jt_rect*, float) { return -1; }

int32_t CBaseRender::SetZoomCallback(const JTPlayZoomCallbackParam* param) {
    // A null param clears the callback and still counts as success.
    zoom_callback_ = param ? *param : JTPlayZoomCallbackParam{nullptr, nullptr};
    return 0;
}

int CBaseRender::UpdateBase(__JT_PICTURE_S__* picture, bool& flag) {
    if (!picture)
        return -1;
    // Plain pictures, and hardware ones if the renderer asked to keep them, go to Update without a
    // copy.
    if (picture->dec.hw_frame == nullptr || keep_hw_pictures_)
        return Update(picture, flag);
    SwPictureFn convert;
    {
        std::lock_guard<std::mutex> lock(g_hooks_mutex);
        convert = g_sw_picture;
    }
    __JT_PICTURE_S__* copy = convert ? convert(picture) : nullptr;
    if (!copy)
        return -1;
    const int r = Update(copy, flag);
    // The copy belongs to this call and is freed as soon as Update returns, so an Update override
    // must not keep pointers into the picture it is given.
    jtplay::WZFreePicture(copy);
    return r;
}

int32_t CBaseRender::SetOsdString(int32_t index, const __osd_info_t& info) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return osd_.Set(index, info);
}

int32_t CBaseRender::RemoveOsdstring(int32_t index) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return osd_.Remove(index);
}

int32_t CBaseRender::GetAllOsdstring(__osd_info_t* infos, bool* flags) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    osd_.GetAll(infos, flags);
    return 0;
}

int32_t CBaseRender::RegisterDrawFun(JTDrawFun callback, void* user, void* window) {
    // A null window stands for the renderer's own; any other window is refused and leaves the
    // present callback in place. A null callback is accepted and clears the registration.
    if (window != nullptr && window != play_window_)
        return -1;
    std::lock_guard<std::mutex> lock(state_mutex_);
    draw_fun_ = callback;
    draw_user_ = user;
    return 0;
}

int32_t CBaseRender::AdjustViewArea(int32_t left, int32_t right, int32_t top, int32_t bottom) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // RECT takes left, top, right, bottom, while the parameters come as left, right, top, bottom.
    zoom_.window = RECT{left, top, right, bottom};
    // Only the size is compared with the picture's. For 1920x1080, the area 0..1920 by 0..1080
    // leaves zoom inactive; 480..1440 by 270..810 is 960x540 and turns it on. change_count rises
    // on every call, even for an unchanged area.
    zoom_.active = !(right - left == pic_width_ && bottom - top == pic_height_);
    ++zoom_.change_count;
    return 0;
}

void CBaseRender::GetPicRectAndBltRect(RECT& pic, RECT& blt, const RECT& view) {
    // Held through the whole calculation so that size, zoom and aspect mode belong to the same
    // moment.
    std::lock_guard<std::mutex> lock(state_mutex_);
    jtplay::RenderGeometry::PicRectAndBltRect(pic_width_, pic_height_, zoom_, aspect_mode_, pic, blt, view);
}

bool CBaseRender::NeedOSDOrCallback() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return draw_fun_ != nullptr || sdk_draw_fun_ != nullptr || osd_.AnyInUse();
}

void CBaseRender::SetOSDAndInvokeCallback(void* context, const RECT& rect) {
    JTDrawFun fn;
    void* user;
    {
        // The callback and its user pointer are read as a pair, then the lock is dropped before
        // the call: a callback that uses SetOsdString or RegisterDrawFun would otherwise block on
        // the mutex its own thread holds.
        std::lock_guard<std::mutex> lock(state_mutex_);
        fn = draw_fun_;
        user = draw_user_;
    }
    if (sdk_draw_fun_)
        CallDrawCallback([&] { sdk_draw_fun_(nullptr, sdk_draw_user_); });
    // The callback gets width and height first and the origin last: a rect of left 10, top 20,
    // right 330, bottom 260 arrives as 320, 240, user, 10, 20.
    if (fn)
        CallDrawCallback([&] {
            fn(context, uint32_t(rect.right - rect.left), uint32_t(rect.bottom - rect.top), user, uint32_t(rect.left),
               uint32_t(rect.top));
        });
}

void CBaseRender::CorrectFishEyeFrame(const __JT_DEC_FRAME_S__* src, __JT_DEC_FRAME_S__* dst) {
    const int32_t w = src->width, h = src->height;
    // Halving first makes side even, so each chroma plane is exactly half by half. For 1920x1080:
    // half 540, side 1080, off 420, coff 210.
    const int32_t half = std::min(w, h) / 2;
    const int32_t side = 2 * half;
    // The offset is rounded down to an even number so that luma and chroma are cut at the same
    // place: 1926x1080 gives 423, which becomes 422, and coff is then exactly 211.
    const int32_t off = (std::abs(w - h) / 2) & ~1;
    const int32_t coff = off / 2;
    *dst = *src;
    // The struct copy brought over the source's plane pointers; they are now turned to the memory
    // right behind dst. For side 1080, u lies 1166400 bytes after y, and v 291600 bytes after u.
    uint8_t* base = reinterpret_cast<uint8_t*>(dst) + sizeof(__JT_DEC_FRAME_S__);
    dst->y = base;
    dst->u = dst->y + size_t(side) * size_t(side);
    dst->v = dst->u + size_t(side) * size_t(side) / 4;
    dst->width = dst->height = side;
    dst->y_stride = side;
    dst->uv_stride = half;
    // A width or height of 0 or 1 gives side 0: dst then describes an empty picture and no row is
    // copied.
    if (side == 0)
        return;
    const bool landscape = w > h;
    for (int32_t j = 0; j < side; ++j) {
        // A wide picture loses columns on both sides, so the offset is added within the row; a
        // tall one loses rows, so the offset picks the row. The output rows are packed without
        // padding.
        const uint8_t* row = landscape ? src->y + size_t(j) * size_t(src->y_stride) + size_t(off)
                                       : src->y + size_t(j + off) * size_t(src->y_stride);
        std::memcpy(dst->y + size_t(j) * size_t(side), row, size_t(side));
    }
    for (int32_t j = 0; j < half; ++j) {
        const size_t src_row = landscape ? size_t(j) : size_t(j + coff);
        const size_t src_col = landscape ? size_t(coff) : 0;
        std::memcpy(dst->u + size_t(j) * size_t(half), src->u + src_row * size_t(src->uv_stride) + src_col, size_t(half));
        std::memcpy(dst->v + size_t(j) * size_t(half), src->v + src_row * size_t(src->uv_stride) + src_col, size_t(half));
    }
}

void CBaseRender::CorrectFishEyeFrame(const __JT_PICTURE_S__* src, __JT_PICTURE_S__* dst) {
    dst->head = src->head;
    // The planes are written directly behind dst->dec, so dst needs an allocation with room for
    // them, not just the struct.
    CorrectFishEyeFrame(&src->dec, &dst->dec);
    // The copied head still holds the source's size and must follow the crop.
    dst->head.video.width = uint16_t(dst->dec.width);
    dst->head.video.height = uint16_t(dst->dec.height);
}

CBaseRender::Snapshot CBaseRender::TakeSnapshot() const {
    Snapshot s;
    // One lock for all fields, so a drawing thread cannot mix, say, a new zoom with the old
    // picture size.
    std::lock_guard<std::mutex> lock(state_mutex_);
    s.pic_width = pic_width_;
    s.pic_height = pic_height_;
    s.aspect_mode = aspect_mode_;
    s.zoom = zoom_;
    for (int i = 0; i < jtplay::kOsdSlots; ++i) {
        s.osd[size_t(i)] = osd_.Slot(i);
        s.osd_in_use[size_t(i)] = osd_.InUse(i);
    }
    s.draw_fun = draw_fun_;
    s.draw_user = draw_user_;
    return s;
}

void CBaseRender::SetPictureSize(int32_t width, int32_t height) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    pic_width_ = width;
    pic_height_ = height;
}
int32_t CBaseRender::PictureWidth() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return pic_width_;
}
int32_t CBaseRender::PictureHeight() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return pic_height_;
}
int32_t CBaseRender::AspectMode() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return aspect_mode_;
}
jtplay::ZoomState CBaseRender::Zoom() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return zoom_;
}

void CBaseRender::SetSdkwrapperDrawCallback(JTSdkwrapperDrawFun fn, void* user) {
    sdk_draw_fun_ = fn;
    sdk_draw_user_ = user;
}

void CBaseRender::MoveSettingsTo(CBaseRender& to) {
    // The source is copied and its mutex released before the target's is taken. The two are never
    // held together, so moves in opposite directions cannot deadlock.
    Snapshot s = TakeSnapshot();
    {
        std::lock_guard<std::mutex> lock(to.state_mutex_);
        for (int i = 0; i < jtplay::kOsdSlots; ++i) {
            if (s.osd_in_use[size_t(i)])
                to.osd_.Set(i, s.osd[size_t(i)]);
            else {
                // The text of an unused slot is written too; Remove has to come after Set so that
                // the slot ends up unused.
                to.osd_.Set(i, s.osd[size_t(i)]);
                to.osd_.Remove(i);
            }
        }
        to.draw_fun_ = s.draw_fun;
        to.draw_user_ = s.draw_user;
        to.aspect_mode_ = s.aspect_mode;
    }
    to.before_render_fun_ = before_render_fun_;
    to.before_render_user_ = before_render_user_;
    to.sdk_draw_fun_ = sdk_draw_fun_;
    to.sdk_draw_user_ = sdk_draw_user_;
    to.message_fun_ = message_fun_;
    to.message_user_ = message_user_;
    pictures_.MoveTo(to.pictures_);
    to.device_id_ = device_id_;
    to.channel_ = channel_;
}
