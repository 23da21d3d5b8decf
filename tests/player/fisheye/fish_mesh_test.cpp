/*
 * Checks the fisheye meshes, the matrix and quaternion maths and the view transform against values
 * worked out separately. The surface meshes have 101 x 101 vertices of six floats, with vertex (i,
 * j) at (i * 101 + j) * 6, and one grid index list fits them. The maths tests pin down signs and
 * order: vectors are columns, so in a * b the right factor acts first. The transform tests step a
 * morph with fishMorphStep and turn a view into its texture matrix with WZ_FISH_ROTMATRIX.
 */
#include "FishMath.h"
#include "FishMesh.h"
#include "FishTransform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <set>

namespace {

TEST(FishMesh, HemisphereVerticesFollowTheirAngles) {
    const std::vector<float> v = fishModNormal();
    ASSERT_EQ(v.size(), 101u * 101u * 6u);
    for (int i : {0, 37, 100})
        for (int j : {0, 25, 50, 99}) {
            const float* p = &v[(i * 101 + j) * 6];
            // a runs from 0 to 75 degrees (90 * 5 / 6), b from -180 to 180. Dividing by 0.966,
            // about sin(75 deg), brings the outer ring to radius 1: i = 100, j = 50 lies at (0,
            // 0.99992, 0.2588).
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
        // The first index identifies a cell by its corner of lowest row and column. 100 x 100
        // cells with two triangles each give the 60000 entries.
        const int k = idx[t];
        EXPECT_EQ(idx[t + 1], k + 101);
        EXPECT_EQ(idx[t + 2], k + 102);
        EXPECT_EQ(idx[t + 5], k + 1);
        // Vertices of column 100 start no cell: from k = 100, k + 1 would already be the first
        // vertex of the next row.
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
            // The position is (b, a) but the direction is (a, b, 1) / n, so the first two
            // components change places within a vertex. For i = 100, j = 50 the position is (0,
            // 0.5) and the direction (0.447, 0, 0.894).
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
    // Border widths of the four frames in grid steps. A frame has 2400 indices whatever its width,
    // so the quads of a wide band are stretched; the first 600 form the band at row 0, the next
    // 600 the one at row 100.
    const int widths[4] = {1, 2, 6, 8};
    for (int f = 0; f < 4; ++f) {
        // Both start at the outer edge, so the loop finds the innermost row that each band
        // reaches.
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
    // The box is given as left, right, bottom, top and the two depths. Depth maps by (2 * z - 90)
    // / 110, so -10 goes to -1 and 100 to 1.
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
    // Copied rather than kept as a pointer, because the orthographic product requested next takes
    // the same storage.
    const Matrix4f wvp = *p.GetWVPTrans();
    const Matrix4f* ortho = p.GetWVOrthoPTrans();
    EXPECT_NE(wvp.m[3][2], ortho->m[3][2]);  // perspective row replaced by the orthographic one
    // A changed scale and a newly built world matrix must leave the projection untouched.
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
    // 25 of 50 steps bring the blend to one half: zoom 1 + 3 * 0.5 = 2.5 and tilt 10.
    for (int f = 0; f < 25; ++f)
        fishMorphStep(a, 0);
    Pipeline p;
    Matrix4f tex;
    WZ_FISH_ROTMATRIX(p, tex, a.stView[0], a, 0, 0, nullptr);
    EXPECT_NEAR(a.stView[0].fZoom, 1 + 3 * 0.5f, 1e-3);
    EXPECT_NEAR(a.stView[0].fTilt, 10, 1e-3);
    // These make 51 steps, one past the end. No matrix is built afterwards, so fishMorphStep
    // itself must have put the target into the view.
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
    // Starts as true, so the false expected at the end proves that the call wrote it.
    bool cull = true;
    WZ_FISH_ROTMATRIX(p, tex, v, a, 0, 0, &cull);
    Matrix4f want;
    // Tilt turns about y and pan about z, tilt first: Rz(30) * Ry(40).
    want.InitRotateTransform(0, 40, 30);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(tex.m[i][j], want.m[i][j], 1e-6);
    EXPECT_FALSE(cull);
}

// The meshes no display model selects, each against its formulas at sample vertices (doubles,
// pi as the mesh builders take it), and against the shape it stands for.
TEST(FishMesh, UnselectedMeshesFollowTheirFormulas) {
    const double pi = 3.1415925;
    struct Vertex {
        double map[3], pos[3];
    };
    // The hemisphere point of the shader's projections with its angles.
    const auto hemi = [&](int i, int j, double& a, double& b) {
        // a is the angle from the pole, 0 to 90 degrees, and b the angle around it, -180 to 180.
        // Both are handed back because the cylinder formulas use them directly.
        a = i / 100.0 * pi / 2;
        b = (j - 50) / 50.0 * pi;
        return std::array<double, 3>{std::sin(a) * std::sin(b), std::sin(a) * std::cos(b), std::cos(a)};
    };
    struct Mesh {
        const char* name;
        std::vector<float> (*build)();
        std::function<Vertex(int, int)> want;
    };
    const Mesh meshes[] = {
        {"fishModSphere", fishModSphere,
         [](int i, int j) {
             // Wraps a square onto a half sphere: points with r < 1 rise to sqrt(1 - r * r), the
             // others are pulled in to the rim. The corner (-1, -1) has r = 1.414 and lands at
             // (-0.707, -0.707, 0).
             const double x = (j - 50) / 50.0, y = (i - 50) / 50.0, r = std::hypot(x, y);
             return r < 1 ? Vertex{{x, y, 0}, {x, y, std::sqrt(1 - r * r)}} : Vertex{{x, y, 0}, {x / r, y / r, 0}};
         }},
        {"fishModSphVR", fishModSphVR,
         [&](int i, int j) {
             // Rows are latitudes from -90 to 90 degrees and columns longitudes from -180 to 180;
             // map holds both scaled to the range -1 to 1.
             const double phi = (i - 50) / 100.0 * pi, lam = (j - 50) / 50.0 * pi;
             return Vertex{{lam / pi, phi / (pi / 2), 0},
                           {std::cos(phi) * std::sin(lam), std::sin(phi), std::cos(phi) * std::cos(lam)}};
         }},
        // The de-warping shader's models 1, 3 and 2 with a blend factor of 0 and no rotation.
        {"fishModLat3d", fishModLat3d,
         [&](int i, int j) {
             double a, b;
             const auto m = hemi(i, j, a, b);
             // On the unit sphere c equals x * x + z * z, so the division leaves the sine of the
             // longitude. At i = 100, j = 50 the point is (0, 1, 0) and c is practically zero;
             // taking x undivided there avoids 0 / 0.
             const double c = 1 - m[1] * m[1];
             return Vertex{{m[0], m[1], m[2]}, {c > 1e-9 ? m[0] / std::sqrt(c) : m[0], m[1], m[2]}};
         }},
        {"fishModCyd3d", fishModCyd3d,
         [&](int i, int j) {
             double a, b;
             const auto m = hemi(i, j, a, b);
             // The height falls from 1 in row 0 to -1 in row 100, but not evenly: row 50 is
             // already at 1 - 2 * 0.7071 = -0.414. The angle -b - pi puts b = 0 at z = -1.
             return Vertex{{m[0], m[1], m[2]}, {std::sin(-b - pi), -(2 * std::sin(a) - 1), std::cos(-b - pi)}};
         }},
        {"fishModCyd", fishModCyd,
         [&](int i, int j) {
             double a, b;
             const auto m = hemi(i, j, a, b);
             // The same height as on the 3-D cylinder, with b unrolled to the range -1 to 1 and no
             // depth.
             return Vertex{{m[0], m[1], m[2]}, {b / pi, -(2 * std::sin(a) - 1), 0}};
         }},
    };
    for (const Mesh& mesh : meshes) {
        const std::vector<float> v = mesh.build();
        ASSERT_EQ(v.size(), 101u * 101u * 6u) << mesh.name;
        // The samples include the edges and the centre, where the formulas have their poles, rims
        // and seams.
        for (int i : {0, 1, 13, 37, 50, 64, 99, 100})
            for (int j : {0, 7, 25, 49, 50, 51, 77, 100}) {
                const float* p = &v[size_t(i * 101 + j) * 6];
                const Vertex w = mesh.want(i, j);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_NEAR(p[k], w.map[k], 2e-5) << mesh.name << " map " << i << "," << j << "," << k;
                    EXPECT_NEAR(p[3 + k], w.pos[k], 2e-4) << mesh.name << " pos " << i << "," << j << "," << k;
                }
            }
    }
    // Shapes: the two spheres have unit positions, the 3-D cylinder has radius 1, the unrolled one
    // spans -1 to 1 across and 1 to -1 down; the rim of the square sphere lies in the plane z = 0.
    const auto all = [](const std::vector<float>& v, const std::function<bool(const float*)>& ok) {
        for (size_t k = 0; k < v.size(); k += 6)
            if (!ok(&v[k]))
                return false;
        return true;
    };
    const auto unit = [](const float* p) { return std::fabs(std::sqrt(p[3] * p[3] + p[4] * p[4] + p[5] * p[5]) - 1) < 1e-5; };
    EXPECT_TRUE(all(fishModSphere(), unit));
    EXPECT_TRUE(all(fishModSphVR(), unit));
    // x and z lie on the circle; y is the height along the axis and stays out of the radius.
    EXPECT_TRUE(all(fishModCyd3d(), [](const float* p) { return std::fabs(p[3] * p[3] + p[5] * p[5] - 1) < 1e-5; }));
    const auto cyd = fishModCyd();
    // Offsets 3 and 4 within a vertex are x and y of the position. Vertex 100 ends row 0, and
    // vertex 100 * 101 begins the last row.
    EXPECT_NEAR(cyd[3], -1, 1e-6);
    EXPECT_NEAR(cyd[100 * 6 + 3], 1, 1e-6);
    EXPECT_NEAR(cyd[4], 1, 1e-6);
    EXPECT_NEAR(cyd[size_t(100 * 101) * 6 + 4], -1, 1e-6);
    const auto sphere = fishModSphere();
    EXPECT_EQ(sphere[5], 0.0f);                        // corner (-1, -1): on the rim
    EXPECT_NEAR(sphere[size_t(50 * 101 + 50) * 6 + 5], 1, 1e-6);  // centre: the pole
    // The grid indices fit every one of them.
    const std::vector<uint16_t> idx = fishModIndexBuffer();
    EXPECT_EQ(*std::max_element(idx.begin(), idx.end()), 101 * 101 - 1);
}

TEST(FishMath, QuaternionRotatesAsTheAxisMatrices) {
    // Turning in by angle degrees about axis must give out. Positive angles are right-handed, so
    // 90 degrees about y take z to x. In the last case z stays 3 because that component lies along
    // the axis.
    struct Case {
        Vector3f axis;
        float angle;
        Vector3f in, out;
    } cases[] = {
        {{0, 0, 1}, 90, {1, 0, 0}, {0, 1, 0}},
        {{1, 0, 0}, 90, {0, 1, 0}, {0, 0, 1}},
        {{0, 1, 0}, 90, {0, 0, 1}, {1, 0, 0}},
        {{0, 1, 0}, -90, {0, 0, 1}, {-1, 0, 0}},
        {{0, 0, 1}, 180, {1, 2, 3}, {-1, -2, 3}},
    };
    for (const Case& k : cases) {
        Vector3f v = k.in;
        v.Rotate(k.angle, k.axis);
        EXPECT_NEAR(v.x, k.out.x, 1e-6);
        EXPECT_NEAR(v.y, k.out.y, 1e-6);
        EXPECT_NEAR(v.z, k.out.z, 1e-6);
        Matrix4f m;
        m.InitRotateTransform(Quaternion::FromAxisAngle(k.axis, k.angle));
        const Vector3f w = m.Apply(k.in);
        EXPECT_NEAR(w.x, k.out.x, 1e-6);
        EXPECT_NEAR(w.y, k.out.y, 1e-6);
        EXPECT_NEAR(w.z, k.out.z, 1e-6);
    }
    // About z the quaternion's matrix is InitRotateTransform's; about y that one turns the other way.
    Matrix4f a, b;
    a.InitRotateTransform(Quaternion::FromAxisAngle({0, 0, 1}, 35));
    b.InitRotateTransform(0, 0, 35);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(a.m[i][j], b.m[i][j], 1e-6);
    a.InitRotateTransform(Quaternion::FromAxisAngle({0, 1, 0}, 35));
    b.InitRotateTransform(0, -35, 0);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(a.m[i][j], b.m[i][j], 1e-6);
    // Products compose: q2 * q1 turns by q1 first; the conjugate turns back.
    const Quaternion q1 = Quaternion::FromAxisAngle({1, 0, 0}, 30), q2 = Quaternion::FromAxisAngle({0, 0, 1}, 50);
    Matrix4f m1, m2, m21;
    m1.InitRotateTransform(q1);
    m2.InitRotateTransform(q2);
    m21.InitRotateTransform(q2 * q1);
    const Matrix4f composed = m2 * m1;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(m21.m[i][j], composed.m[i][j], 1e-6);
    // The conjugate of a unit quaternion is its inverse, so the product has w = 1 and no vector
    // part. The absolute values below keep errors of opposite sign from cancelling.
    const Quaternion id = q1 * q1.Conjugate();
    EXPECT_NEAR(id.w, 1, 1e-6);
    EXPECT_NEAR(std::fabs(id.x) + std::fabs(id.y) + std::fabs(id.z), 0, 1e-6);
    // The constructor takes x, y, z, w. The length is 5, so 3 and 4 become 0.6 and 0.8.
    Quaternion q(0, 0, 3, 4);
    q.Normalize();
    EXPECT_NEAR(q.z, 0.6, 1e-6);
    EXPECT_NEAR(q.w, 0.8, 1e-6);
}

// Matrices are compared, not angles, because different triples can describe one rotation: (0, 170,
// 0) and (180, 10, 180) build the same matrix. The angles of ToDegrees belong to
// InitRotateTransform and its order Rz * Ry * Rx, not to the RE variant.
TEST(FishMath, QuaternionDegreesRebuildItsRotation) {
    const Vector3f axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, Vector3f(1, 2, 3).Normalize(), Vector3f(-2, 1, 0.5f).Normalize()};
    for (const Vector3f& axis : axes)
        for (float angle : {-150.0f, -60.0f, 10.0f, 45.0f, 80.0f, 170.0f}) {
            const Quaternion q = Quaternion::FromAxisAngle(axis, angle);
            const Vector3f d = q.ToDegrees();
            Matrix4f from_q, from_d;
            from_q.InitRotateTransform(q);
            from_d.InitRotateTransform(d.x, d.y, d.z);
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    EXPECT_NEAR(from_q.m[i][j], from_d.m[i][j], 1e-4) << angle;
        }
}

TEST(FishMath, InverseUndoesTheMatrixAndSingularOnesAreRefused) {
    Pipeline p;
    p.Scale(2, 3, 4);
    p.WorldPos(0.5f, -1, 2);
    p.Rotate(30, 40, 50);
    const Matrix4f w = *p.GetWorldTrans();
    // The scale alone sets the determinant, 2 * 3 * 4 = 24; rotation and translation leave it
    // unchanged.
    EXPECT_NEAR(w.Determinant(), 24, 1e-3);
    // Inverse overwrites its matrix, so w is kept for the product.
    Matrix4f inv = w;
    ASSERT_TRUE(inv.Inverse());
    const Matrix4f id = w * inv;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(id.m[i][j], i == j ? 1 : 0, 1e-5);
    Matrix4f r;
    r.InitRotateTransformRE(10, 20, 30);
    EXPECT_NEAR(r.Determinant(), 1, 1e-5);
    Matrix4f flat;
    // A y scale of 0 makes the determinant 0. Inverse has to return false and leave the matrix as
    // it was, hence the exact comparison below.
    flat.InitScaleTransform(1, 0, 1);
    const Matrix4f before = flat;
    EXPECT_FALSE(flat.Inverse());
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(flat.m[i][j], before.m[i][j]);
}

}  // namespace
