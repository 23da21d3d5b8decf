// Mesh generators of the fish-eye drawing. Every vertex is six floats: Map (x, y, z) then
// Postion (x, y, z); indices are 16-bit.
#pragma once

#include <cstdint>
#include <vector>

namespace fisheye {
constexpr int kGrid = 101;                      // vertices per side
constexpr int kGridIndices = 60000;             // whole grid
constexpr int kViewIndices = 59400;             // rows 0 to 98, what a view draws
constexpr int kRangeFrameIndices = 2400;        // one outline frame
constexpr int kRangeFrameWidths[4] = {1, 2, 6, 8};
}  // namespace fisheye

std::vector<float> fishModNormal();               // hemisphere
std::vector<uint16_t> fishModIndexBuffer();       // grid triangles
std::vector<float> fishModSphereRE();             // range mesh
std::vector<uint16_t> fishModIndexBufferRange();  // four outline frames, widths 1, 2, 6, 8
std::vector<float> fishModRectRE();               // quad
std::vector<uint16_t> fishModIndexBufferRect();   // 0, 1, 2, 3
std::vector<uint16_t> fishModIndexBufferORG();    // 0, 1, 2, 2, 3, 0
