/*
 * Builds the vertex and index arrays for the fish-eye meshes, plus a plain four-corner quad. The
 * grid meshes are stored row by row, so vertex (i, j) has index 101 * i + j, and both grid index
 * builders rely on that numbering. Some generators append vertex by vertex, the others hand a
 * per-vertex lambda to grid_mesh, which writes in place. No state is kept between calls; each
 * returns a fresh vector that the caller owns.
 */
#include "FishMesh.h"

#include <cmath>

namespace {
constexpr float kMeshPi = 3.1415925f;
}

// Row 0 collapses to the pole and row 100 is the rim. Columns 0 and 100 land on the same meridian
// but stay separate vertices, because their angle b differs (-pi and pi) and has to interpolate
// across the seam without wrapping.
std::vector<float> fishModNormal() {
    std::vector<float> v;
    v.reserve(fisheye::kGrid * fisheye::kGrid * 6);
    for (int i = 0; i < fisheye::kGrid; ++i)
        for (int j = 0; j < fisheye::kGrid; ++j) {
            // The last row stops at 75 degrees, 90 * 5 / 6. Since sin 75 is about 0.966, the
            // division below brings the rim radius to about 1.
            const float a = static_cast<float>(i) / 100.0f * kMeshPi / 2.0f * 5.0f / 6.0f;
            const float b = static_cast<float>(j - 50) * 2.0f / 100.0f * kMeshPi;
            v.insert(v.end(), {static_cast<float>(std::sin(b) * std::sin(a) / 0.966),
                               static_cast<float>(std::cos(b) * std::sin(a) / 0.966), std::cos(a), a, b, 0.0f});
        }
    return v;
}

// Cells go out row by row, 600 indices a row, so a prefix of the buffer is a whole number of rows:
// 99 * 600 = 59400 is kViewIndices. The largest index is 101 * 99 + 99 + 102 = 10200, which fits
// 16 bits.
std::vector<uint16_t> fishModIndexBuffer() {
    std::vector<uint16_t> idx;
    idx.reserve(fisheye::kGridIndices);
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j) {
            const int k = 101 * i + j;
            // Both triangles share the diagonal k to k + 102 and wind the same way; reversing one
            // would make back-face culling drop half of the cell.
            for (int n : {k, k + 101, k + 102, k, k + 102, k + 1})
                idx.push_back(static_cast<uint16_t>(n));
        }
    return idx;
}

std::vector<float> fishModSphereRE() {
    std::vector<float> v;
    v.reserve(fisheye::kGrid * fisheye::kGrid * 6);
    for (int i = 0; i < fisheye::kGrid; ++i)
        for (int j = 0; j < fisheye::kGrid; ++j) {
            const float a = static_cast<float>(i - 50) / 100.0f, b = static_cast<float>(j - 50) / 100.0f;
            // Treats the flat point as a ray through a plane at distance 1. The edge point a =
            // 0.5, b = 0 gives th = 26.6 degrees and the direction (0.447, 0, 0.894). At the
            // centre atan2(0, 0) is 0 and sin(th) is 0, so the result is (0, 0, 1).
            const float th = std::atan(std::sqrt(a * a + b * b)), ph = std::atan2(b, a);
            v.insert(v.end(), {b, a, 0.0f, std::cos(ph) * std::sin(th), std::sin(ph) * std::sin(th), std::cos(th)});
        }
    return v;
}

// The frames lie one after another, so frame n starts at index n * 2400: four sides of 100 quads
// with 6 indices each. The strips overlap in the corners, which are therefore covered twice.
std::vector<uint16_t> fishModIndexBufferRange() {
    std::vector<uint16_t> idx;
    idx.reserve(4 * fisheye::kRangeFrameIndices);
    // Corners are given as grid rows and columns. quad(0, 0, 1, 1) yields 0, 101, 102, 0, 102, 1,
    // the same winding as a cell of fishModIndexBuffer.
    const auto quad = [&](int r0, int c0, int r1, int c1) {
        const int a = r0 * 101 + c0, b = r1 * 101 + c0, c = r1 * 101 + c1, d = r0 * 101 + c1;
        for (int n : {a, b, c, a, c, d})
            idx.push_back(static_cast<uint16_t>(n));
    };
    for (int w : fisheye::kRangeFrameWidths) {
        for (int j = 0; j < 100; ++j)
            quad(0, j, w, j + 1);  // bottom rows
        for (int j = 0; j < 100; ++j)
            quad(100 - w, j, 100, j + 1);  // top rows
        for (int i = 0; i < 100; ++i)
            quad(i, 0, i + 1, w);  // left columns
        for (int i = 0; i < 100; ++i)
            quad(i, 100 - w, i + 1, 100);  // right columns
    }
    return idx;
}

// Map and Postion are equal at each corner, and the corners run round the rim from (-1, -1). The
// two index lists below depend on this order.
std::vector<float> fishModRectRE() {
    return {-1, -1, 0, -1, -1, 0, 1, -1, 0, 1, -1, 0, 1, 1, 0, 1, 1, 0, -1, 1, 0, -1, 1, 0};
}

std::vector<uint16_t> fishModIndexBufferRect() { return {0, 1, 2, 3}; }
std::vector<uint16_t> fishModIndexBufferORG() { return {0, 1, 2, 2, 3, 0}; }

namespace {

// A 101 x 101 mesh whose vertex (i, j) is vertex(i, j, out).
template <typename F>
std::vector<float> grid_mesh(F vertex) {
    std::vector<float> v(fisheye::kGrid * fisheye::kGrid * 6);
    // The lambda gets a pointer to the six floats of its own vertex and has to fill them; what it
    // leaves out stays 0.
    for (int i = 0; i < fisheye::kGrid; ++i)
        for (int j = 0; j < fisheye::kGrid; ++j)
            vertex(i, j, &v[size_t(i * fisheye::kGrid + j) * 6]);
    return v;
}

// The hemisphere point of row i and column j with its angles.
struct HemispherePoint {
    // alpha and beta must stay declared first: members are initialised in declaration order, and
    // x, y and z are computed from them.
    float alpha, beta, x, y, z;
    HemispherePoint(int i, int j)
        : alpha(static_cast<float>(i) / 100.0f * kMeshPi / 2.0f),
          beta(static_cast<float>(j - 50) / 50.0f * kMeshPi),
          x(std::sin(alpha) * std::sin(beta)),
          y(std::sin(alpha) * std::cos(beta)),
          z(std::cos(alpha)) {}
    void map(float* out) const {
        out[0] = x;
        out[1] = y;
        out[2] = z;
    }
};

void put(float* out, float a, float b, float c) {
    out[0] = a;
    out[1] = b;
    out[2] = c;
}

}  // namespace

std::vector<float> fishModSphere() {
    return grid_mesh([](int i, int j, float* out) {
        const float x = static_cast<float>(j - 50) / 50.0f, y = static_cast<float>(i - 50) / 50.0f;
        const float r2 = x * x + y * y;
        put(out, x, y, 0.0f);
        // On or beyond the rim the root would be zero or negative, so the point is pushed back to
        // the unit circle instead: corner (-1, -1) has r2 = 2 and becomes (-0.707, -0.707, 0). The
        // centre takes the first branch, so r is not 0 in the division.
        if (r2 < 1.0f) {
            put(out + 3, x, y, std::sqrt(1.0f - r2));
        } else {
            const float r = std::sqrt(r2);
            put(out + 3, x / r, y / r, 0.0f);
        }
    });
}

std::vector<float> fishModSphVR() {
    return grid_mesh([](int i, int j, float* out) {
        // Row 50, column 75 gives phi = 0 and lambda = pi / 2, hence Map (0.5, 0, 0) and Postion
        // (1, 0, 0).
        const float phi = static_cast<float>(i - 50) / 100.0f * kMeshPi, lambda = static_cast<float>(j - 50) / 50.0f * kMeshPi;
        put(out, lambda / kMeshPi, phi / (kMeshPi / 2.0f), 0.0f);
        put(out + 3, std::cos(phi) * std::sin(lambda), std::sin(phi), std::cos(phi) * std::cos(lambda));
    });
}

std::vector<float> fishModLat3d() {
    return grid_mesh([](int i, int j, float* out) {
        const HemispherePoint h(i, j);
        h.map(out);
        // Equals x^2 + z^2. It reaches 0 where y is 1 or -1, on the rim at columns 50, 0 and 100,
        // and rounding may leave it slightly off; the test below avoids dividing by zero there.
        const float c = 1.0f - h.y * h.y;
        put(out + 3, c > 0.0f ? h.x / std::sqrt(c) : h.x, h.y, h.z);
    });
}

std::vector<float> fishModCyd3d() {
    return grid_mesh([](int i, int j, float* out) {
        const HemispherePoint h(i, j);
        h.map(out);
        // The angle terms reduce to sin(beta) and -cos(beta). Height follows sin(alpha), not
        // alpha, so rows are unevenly spaced: row 0 is at 1, row 50 already at -0.414, row 100 at
        // -1.
        put(out + 3, std::sin(-h.beta - kMeshPi), 1.0f - 2.0f * std::sin(h.alpha), std::cos(-h.beta - kMeshPi));
    });
}

std::vector<float> fishModCyd() {
    return grid_mesh([](int i, int j, float* out) {
        const HemispherePoint h(i, j);
        h.map(out);
        put(out + 3, h.beta / kMeshPi, 1.0f - 2.0f * std::sin(h.alpha), 0.0f);
    });
}
