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

// Meshes of the same family that no display model selects, each 101 x 101 vertices for the grid
// indices. Rows i and columns j run from 0 to 100.
// fishModSphere: the unit sphere over the square -1 to 1. Map = (x, y, 0) with x = (j - 50) / 50,
// y = (i - 50) / 50; Postion = (x, y, sqrt(1 - x^2 - y^2)) inside the unit disc, (x, y, 0) / r
// on and beyond its rim.
std::vector<float> fishModSphere();
// fishModSphVR: the whole sphere in latitude-longitude order. Latitude phi = (i - 50) / 100 * pi,
// longitude lambda = (j - 50) / 50 * pi; Map = (lambda / pi, phi / (pi / 2), 0), Postion =
// (cos phi * sin lambda, sin phi, cos phi * cos lambda).
std::vector<float> fishModSphVR();
// The next three take the hemisphere point of the de-warping shader with its angles as they
// reach it: alpha = i / 100 * pi / 2, beta = (j - 50) / 50 * pi, and Map = (x, y, z) =
// (sin alpha * sin beta, sin alpha * cos beta, cos alpha). Postion is that point already
// projected, as the shader projects its models 1 to 3 with a blend factor of 0:
// fishModLat3d: latitude-longitude, (x / sqrt(1 - y^2), y, z) (x where y^2 = 1).
std::vector<float> fishModLat3d();
// fishModCyd3d: the panorama on a cylinder of radius 1, (sin(-beta - pi), 1 - 2 sin alpha,
// cos(-beta - pi)).
std::vector<float> fishModCyd3d();
// fishModCyd: the unrolled cylinder, (beta / pi, 1 - 2 sin alpha, 0).
std::vector<float> fishModCyd();
