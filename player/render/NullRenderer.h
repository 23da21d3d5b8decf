// A renderer that shows nothing: it takes every picture and counts it. The player uses it where
// no drawing layer is installed and for views in tests.
#pragma once

#include "render/PictureRenderer.h"

#include <atomic>
#include <cstdint>

namespace jtplay {

class NullRenderer : public PictureRenderer {
public:
    explicit NullRenderer(void* view = nullptr) : view_(view) {}
    int UpdateBase(__JT_PICTURE_S__* picture, bool& flag) override
    {
        flag = false;
        if (picture == nullptr)
            return -1;
        pictures_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    uint64_t pictures() const { return pictures_.load(std::memory_order_relaxed); }
    void* view() const { return view_; }

private:
    void* view_;
    std::atomic<uint64_t> pictures_{0};
};

}  // namespace jtplay
