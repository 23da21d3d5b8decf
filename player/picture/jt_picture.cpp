#include "jt_picture.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace jtplay {

namespace {
// Largest picture taken: 8192 x 8192 (libavcodec's own limits are below this for our codecs).
constexpr int32_t kMaxSide = 8192;

// Freed picture blocks kept for reuse: a fresh multi-megabyte block costs a page fault per
// 4 KiB on first touch, more than the picture copy itself. Bounded in count and bytes.
class BlockPool {
public:
    void* Take(size_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < blocks_.size(); ++i) {
            const size_t have = blocks_[i].second;
            if (have >= bytes && have - bytes <= have / 4) {
                void* p = blocks_[i].first;
                held_ -= have;
                blocks_.erase(blocks_.begin() + long(i));
                return p;
            }
        }
        return nullptr;
    }
    void Give(void* p)
    {
        const size_t have = malloc_usable_size(p);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (have >= kMinBlock && blocks_.size() < kMaxBlocks && held_ + have <= kMaxBytes) {
                blocks_.emplace_back(p, have);
                held_ += have;
                return;
            }
        }
        std::free(p);
    }

private:
    static constexpr size_t kMinBlock = 64 * 1024;
    static constexpr size_t kMaxBlocks = 8;
    static constexpr size_t kMaxBytes = 32u << 20;
    std::mutex mutex_;
    std::vector<std::pair<void*, size_t>> blocks_;
    size_t held_ = 0;
};

BlockPool& block_pool()
{
    static auto* pool = new BlockPool;  // never destroyed: pictures may be freed at exit
    return *pool;
}
}  // namespace

__JT_PICTURE_S__* picture_alloc(int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
        return nullptr;
    const size_t bytes = offsetof(__JT_PICTURE_S__, pixels) + i420_size(width, height) + 8;
    // Only the head and the description are cleared: zeroing megabytes of planes that the
    // caller overwrites at once would cost more than the copy itself.
    void* block = block_pool().Take(bytes);
    auto* pic = static_cast<__JT_PICTURE_S__*>(block ? block : std::malloc(bytes));
    if (pic == nullptr)
        return nullptr;
    std::memset(pic, 0, offsetof(__JT_PICTURE_S__, pixels));
    std::memcpy(pic->head.magic, "WZFm", 4);
    pic->head.video.width = static_cast<uint16_t>(width);
    pic->head.video.height = static_cast<uint16_t>(height);
    pic->dec.width = width;
    pic->dec.height = height;
    pic->dec.y_stride = width;
    pic->dec.uv_stride = chroma_width(width);
    pic->dec.y = pic->pixels;
    pic->dec.u = pic->dec.y + size_t(width) * size_t(height);
    pic->dec.v = pic->dec.u + size_t(chroma_width(width)) * size_t(chroma_height(height));
    return pic;
}

void WZFreePicture(__JT_PICTURE_S__* picture)
{
    if (picture == nullptr)
        return;
    if (picture->dec.hw_frame != nullptr) {
        AVFrame* f = static_cast<AVFrame*>(picture->dec.hw_frame);
        av_frame_free(&f);
    }
    block_pool().Give(picture);
}

}  // namespace jtplay
