// The layouts the list reader's two roads are compared with: those of the three encoding pages,
// and one of every field form.
#pragma once

#include "encode_layout.h"
#include "field_codec.h"

#include <cstdint>
#include <vector>

namespace param_test {

struct layout_case {
    const char* name;
    jtparam::layout fields;
    uint32_t size;
    uint32_t page;  // the page that saves through it; 0: none
};

inline std::vector<layout_case> list_layouts()
{
    using namespace jtparam;
    return {
        {"main-stream encoding", encode_layout(0, S, QS, Q, 0), kEncodeSize, kPageMain},
        {"sub-stream encoding", encode_layout(0, 0, 0, 0, QS), kEncodeSize, kPageSub},
        {"mobile-stream encoding", encode_layout(0, QS, 0, 0, QS), kEncodeSize, kPageMobile},
        {"every form",
         {num("b", 8, ftype::u8), num("a", 9, ftype::u16), num("s", 11, ftype::s16), num("U", 13, ftype::u32),
          num("i", 17, ftype::s32), nibble("nl", 21, false), nibble("nh", 21, true), flag_bit("f3", 22, 3),
          flag_bit("f3", 22, 5), num("q", 23, ftype::u8, Q), text("Name", 24, 12), texts("Names", 36, 5, 3),
          secret_text("Key", 51, 6), arr("Arr", 60, ftype::u16, 5), items("It", 80, ftype::s16, 3, 6),
          rows("Rows", 100, ftype::u8, 3, 4), week("W", 120, 48, 1, 0), num("far", 700, ftype::u8)},
         600, 0},
    };
}

}  // namespace param_test
