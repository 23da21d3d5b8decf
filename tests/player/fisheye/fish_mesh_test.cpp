#include "FishMath.h"
#include "FishMesh.h"
#include "FishTransform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

TEST(FishMesh, HemisphereVerticesFollowTheirAngles) {
    const std::vector<float> v = fishModNormal();
    ASSERT_EQ(v.size(), 101u * 101u * 6u);
    for (int i : {0, 37, 100})
        for (int j : {0, 25, 50, 99}) {
            const float* p = &v[(i * 101 + j) * 6];
            const double a = i * M_PI / 2 / 100 * 5 / 6, b = (j - 50) * 2 * M_PI / 100;
            EXPECT_NEAR(p[0], std::sin(b) * std::sin(a) / 0.966, 1e-5);
            EXPECT_NEAR(p[1], std::cos(b) * std::sin(a) / 0.966, 1e-5);
            EXPECT_NEAR(p[2], std::cos(a), 1e-5);
            EXPECT_NEAR(p[3], a, 1e-5);
            EXPECT_NEAR(p[4], b, 1e-5);
        }
    // The outer ring is at 75 degrees.
    EXPECT_NEAR(v[(100 * 101) * 6 + 3], 75 * M_PI / 180, 1e-5);
}

TEST(FishMesh, GridIndicesCoverEveryCellOnce) {
    const std::vector<uint16_t> idx = fishModIndexBuffer();
    ASSERT_EQ(idx.size(), 60000u);
    std::set<int> corners;
    for (size_t t = 0; t < idx.size(); t += 6) {
        const int k = idx[t];
        EXPECT_EQ(idx[t + 1], k + 101);
        EXPECT_EQ(idx[t + 2], k + 102);
        EXPECT_EQ(idx[t + 5], k + 1);
        EXPECT_LT(k % 101, 100);
        EXPECT_TRUE(corners.insert(k).second);
    }
    EXPECT_EQ(corners.size(), 10000u);
    // What a view draws (59400) ends before the last row of cells.
    EXPECT_EQ(idx[59400 - 6] / 101, 98);
}

TEST(FishMesh, RangeMeshIsTheNormalisedDirection) {
    const std::vector<float> v = fishModSphereRE();
    for (int i : {0, 20, 50, 100})
        for (int j : {0, 50, 77}) {
            const float* p = &v[(i * 101 + j) * 6];
            const double a = (i - 50) / 100.0, b = (j - 50) / 100.0, n = std::sqrt(a * a + b * b + 1);
            EXPECT_NEAR(p[0], b, 1e-6);
            EXPECT_NEAR(p[1], a, 1e-6);
            EXPECT_NEAR(p[3], a / n, 1e-5);
            EXPECT_NEAR(p[4], b / n, 1e-5);
            EXPECT_NEAR(p[5], 1 / n, 1e-5);
        }
}

TEST(FishMesh, OutlineFramesHaveTheirBandWidths) {
    const std::vector<uint16_t> idx = fishModIndexBufferRange();
    ASSERT_EQ(idx.size(), 9600u);
    const int widths[4] = {1, 2, 6, 8};
    for (int f = 0; f < 4; ++f) {
        int max_row_bottom = 0, min_row_top = 100;
        for (int q = 0; q < 2400; ++q) {
            const int k = idx[f * 2400 + q], row = k / 101, col = k % 101;
            EXPECT_TRUE(row <= widths[f] || row >= 100 - widths[f] || col <= widths[f] || col >= 100 - widths[f]);
            if (q < 600)
                max_row_bottom = std::max(max_row_bottom, row);
            else if (q < 1200)
                min_row_top = std::min(min_row_top, row);
        }
        EXPECT_EQ(max_row_bottom, widths[f]);
        EXPECT_EQ(min_row_top, 100 - widths[f]);
    }
}

TEST(FishMath, RotationsMatchTheirAxisMatrices) {
    Matrix4f r;
    r.InitRotateTransform(0, 0, 90);  // about z: x -> y
    Vector3f p = r.Apply({1, 0, 0});
    EXPECT_NEAR(p.x, 0, 1e-6);
    EXPECT_NEAR(p.y, 1, 1e-6);
    r.InitRotateTransform(90, 0, 0);  // about x: y -> z
    p = r.Apply({0, 1, 0});
    EXPECT_NEAR(p.z, 1, 1e-6);
    r.InitRotateTransform(0, 90, 0);  // -sin at row 0 column 2: z -> -x
    p = r.Apply({0, 0, 1});
    EXPECT_NEAR(p.x, -1, 1e-6);
    // Order: Rz*Ry*Rx against the RE order Rx*Ry*Rz, independent composition.
    Matrix4f rx, ry, rz, a, b;
    rx.InitRotateTransform(30, 0, 0);
    ry.InitRotateTransform(0, 40, 0);
    rz.InitRotateTransform(0, 0, 50);
    a.InitRotateTransform(30, 40, 50);
    b.InitRotateTransformRE(30, 40, 50);
    const Matrix4f za = rz * ry * rx, zb = rx * ry * rz;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR(a.m[i][j], za.m[i][j], 1e-6);
            EXPECT_NEAR(b.m[i][j], zb.m[i][j], 1e-6);
        }
}

TEST(FishMath, OrthoMapsTheBoxToClipSpace) {
    Matrix4f o;
    o.InitOrthoProjTransform({-1.5f, 1.5f, -1.4f, 1.4f, -10, 100});
    const Vector4f lo = o * Vector4f{-1.5f, -1.4f, -10, 1}, hi = o * Vector4f{1.5f, 1.4f, 100, 1};
    EXPECT_NEAR(lo.x, -1, 1e-6);
    EXPECT_NEAR(lo.y, -1, 1e-6);
    EXPECT_NEAR(lo.z, -1, 1e-6);
    EXPECT_NEAR(hi.x, 1, 1e-6);
    EXPECT_NEAR(hi.z, 1, 1e-6);
}

TEST(FishMath, PipelineResultsShareTheirSlot) {
    Pipeline p;
    p.Scale(2, 2, 2);
    p.SetCamera({0, 0, 1}, {0, 0, 1}, {0, 1, 0});
    p.SetPerspectiveProj({60, 4, 3, 1, 100});
    p.SetOrthographicProj({-1, 1, -1, 1, -10, 100});
    const Matrix4f proj_before = *p.GetProjTrans();
    const Matrix4f wvp = *p.GetWVPTrans();
    const Matrix4f* ortho = p.GetWVOrthoPTrans();
    EXPECT_NE(wvp.m[3][2], ortho->m[3][2]);  // perspective row replaced by the orthographic one
    p.Scale(3, 3, 3);
    p.GetWPTrans();
    const Matrix4f* proj = p.GetProjTrans();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_FLOAT_EQ(proj->m[i][j], proj_before.m[i][j]);
    // The camera at (0,0,1) looking along +z moves points by -1 in z.
    const Matrix4f* view = p.GetViewTrans();
    EXPECT_NEAR(view->Apply({0, 0, 1}).z, 0, 1e-6);
}

TEST(FishTransform, MorphInterpolatesTheViewAndEndsWithTheTarget) {
    jtFISHEYE_ATTR_S a{};
    a.u8ViewNum = 1;
    a.bMorphRun = 1;
    a.stFrom.eModel = 4;
    a.stFrom.fZoom = 1;
    a.stTo.eModel = 4;
    a.stTo.fZoom = 4;
    a.stTo.fTilt = 20;
    for (int f = 0; f < 25; ++f)
        fishMorphStep(a, 0);
    Pipeline p;
    Matrix4f tex;
    WZ_FISH_ROTMATRIX(p, tex, a.stView[0], a, 0, 0, nullptr);
    EXPECT_NEAR(a.stView[0].fZoom, 1 + 3 * 0.5f, 1e-3);
    EXPECT_NEAR(a.stView[0].fTilt, 10, 1e-3);
    for (int f = 0; f < 26; ++f)
        fishMorphStep(a, 0);
    EXPECT_EQ(a.bMorphRun, 0);
    EXPECT_FLOAT_EQ(a.stView[0].fZoom, 4);
}

TEST(FishTransform, TextureRotationPointsThePtzViewOfMountZero) {
    jtFISHEYE_ATTR_S a{};
    a.u8ViewNum = 1;
    jtFISHEYE_VIEW_S& v = a.stView[0];
    v.eModel = 0;
    v.fPan = 30;
    v.fTilt = 40;
    v.fZoom = 2;
    v.fOrtho[0] = v.fOrtho[2] = -1;
    v.fOrtho[1] = v.fOrtho[3] = 1;
    v.fNearFar[0] = -10;
    v.fNearFar[1] = 100;
    fishMorphStep(a, 0);
    Pipeline p;
    Matrix4f tex;
    bool cull = true;
    WZ_FISH_ROTMATRIX(p, tex, v, a, 0, 0, &cull);
    Matrix4f want;
    want.InitRotateTransform(0, 40, 30);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(tex.m[i][j], want.m[i][j], 1e-6);
    EXPECT_FALSE(cull);
}

}  // namespace
