/*
 * Builds the transforms as full 4 x 4 matrices and chains them by multiplication, the rightmost
 * factor acting on the vector first. Quaternions offer a second route to rotations and convert
 * both to matrices and back to angles. Pipeline stores the settings and recomputes its matrices on
 * each getter call, so setters may come in any order before it. A getter returns the address of a
 * member, whose contents change when a later call fills the same member.
 */
#include "FishMath.h"

#include <algorithm>

namespace {
constexpr double kRad = 3.14159265358979323846 / 180.0;

// Right-handed: +90 degrees takes (0,1,0) to (0,0,1).
void RotX(Matrix4f& r, float deg) {
    const float a = static_cast<float>(deg * kRad), c = std::cos(a), s = std::sin(a);
    r.InitIdentity();
    r.m[1][1] = c;
    r.m[1][2] = -s;
    r.m[2][1] = s;
    r.m[2][2] = c;
}
// The sine has the opposite sign to RotX and RotZ: +90 degrees takes (1,0,0) to (0,0,1), where a
// right-handed turn gives (0,0,-1). Quaternion::ToDegrees relies on this sign, so the two must
// change together.
void RotY(Matrix4f& r, float deg) {
    const float a = static_cast<float>(deg * kRad), c = std::cos(a), s = std::sin(a);
    r.InitIdentity();
    r.m[0][0] = c;
    r.m[0][2] = -s;
    r.m[2][0] = s;
    r.m[2][2] = c;
}
void RotZ(Matrix4f& r, float deg) {
    const float a = static_cast<float>(deg * kRad), c = std::cos(a), s = std::sin(a);
    r.InitIdentity();
    r.m[0][0] = c;
    r.m[0][1] = -s;
    r.m[1][0] = s;
    r.m[1][1] = c;
}
}  // namespace

void Matrix4f::InitIdentity() {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m[i][j] = i == j ? 1.0f : 0.0f;
}

void Matrix4f::InitScaleTransform(float x, float y, float z) {
    InitIdentity();
    m[0][0] = x;
    m[1][1] = y;
    m[2][2] = z;
}

// Turns about x first, then y, then z. With (90, 0, 90), (0,1,0) goes to (0,0,1) and stays there,
// as the z turn does not move it.
void Matrix4f::InitRotateTransform(float x, float y, float z) {
    Matrix4f rx, ry, rz;
    RotX(rx, x);
    RotY(ry, y);
    RotZ(rz, z);
    *this = rz * ry * rx;
}

// The reverse order: with (90, 0, 90), (0,1,0) goes to (-1,0,0) by the z turn and the x turn
// leaves it. Given negated angles, this is the inverse of InitRotateTransform.
void Matrix4f::InitRotateTransformRE(float x, float y, float z) {
    Matrix4f rx, ry, rz;
    RotX(rx, x);
    RotY(ry, y);
    RotZ(rz, z);
    *this = rx * ry * rz;
}

void Matrix4f::InitTranslationTransform(float x, float y, float z) {
    InitIdentity();
    m[0][3] = x;
    m[1][3] = y;
    m[2][3] = z;
}

// A rotation only; GetViewTrans adds the camera position. The target is a direction, not a point,
// and ends up on +z. Target (0,0,1) with up (0,1,0) gives the identity. The two must not be
// parallel: their cross product would be zero, and with it the first two rows.
void Matrix4f::InitCameraTransform(const Vector3f& target, const Vector3f& up) {
    Vector3f n = target;
    n.Normalize();
    Vector3f u = up;
    u.Normalize();
    u = u.Cross(n);
    u.Normalize();
    const Vector3f v = n.Cross(u);
    InitIdentity();
    m[0][0] = u.x; m[0][1] = u.y; m[0][2] = u.z;
    m[1][0] = v.x; m[1][1] = v.y; m[1][2] = v.z;
    m[2][0] = n.x; m[2][1] = n.y; m[2][2] = n.z;
}

void Matrix4f::InitPersProjTransform(const jtPersProjInfo& p) {
    const float ar = p.Height != 0 ? p.Width / p.Height : 1.0f;
    const float range = p.zNear - p.zFar;
    const float t = std::tan(static_cast<float>(p.FOV / 2.0 * kRad));
    *this = Matrix4f{};
    // A zero field of view or equal planes leave the all-zero matrix, not the identity as in
    // InitOrthoProjTransform.
    if (t == 0 || range == 0)
        return;
    m[0][0] = 1.0f / (t * ar);
    m[1][1] = 1.0f / t;
    m[2][2] = (-p.zNear - p.zFar) / range;
    m[2][3] = 2.0f * p.zFar * p.zNear / range;
    // Puts z into w, so the view looks along +z, as InitCameraTransform sets it up. With zNear 1
    // and zFar 3 the depth row is 2z - 3: after the divide by w, z = 1 gives -1 and z = 3 gives 1.
    m[3][2] = 1.0f;
}

void Matrix4f::InitOrthoProjTransform(const jtOrthoProjInfo_S& p) {
    InitIdentity();
    if (p.r == p.l || p.t == p.b || p.f == p.n)
        return;  // a degenerate box leaves the identity rather than dividing by zero
    // Each axis maps its range to -1..1: l = 0 and r = 4 give x * 0.5 - 1. Depth keeps its sign, n
    // going to -1 and f to 1, to match the +z viewing direction.
    m[0][0] = 2.0f / (p.r - p.l);
    m[0][3] = -(p.r + p.l) / (p.r - p.l);
    m[1][1] = 2.0f / (p.t - p.b);
    m[1][3] = -(p.t + p.b) / (p.t - p.b);
    m[2][2] = 2.0f / (p.f - p.n);
    m[2][3] = -(p.f + p.n) / (p.f - p.n);
}

Matrix4f Matrix4f::operator*(const Matrix4f& r) const {
    Matrix4f out;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out.m[i][j] = m[i][0] * r.m[0][j] + m[i][1] * r.m[1][j] + m[i][2] * r.m[2][j] + m[i][3] * r.m[3][j];
    return out;
}

Vector4f Matrix4f::operator*(const Vector4f& v) const {
    Vector4f o;
    o.x = m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z + m[0][3] * v.w;
    o.y = m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z + m[1][3] * v.w;
    o.z = m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z + m[2][3] * v.w;
    o.w = m[3][0] * v.x + m[3][1] * v.y + m[3][2] * v.z + m[3][3] * v.w;
    return o;
}

// There is no divide by w, so this suits affine matrices; a perspective result would come out
// unscaled.
Vector3f Matrix4f::Apply(const Vector3f& v) const {
    const Vector4f o = *this * Vector4f{v.x, v.y, v.z, 1};
    return {o.x, o.y, o.z};
}

void Matrix4f::Transposed(float out[16]) const {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[j * 4 + i] = m[i][j];
}

// The signs are right-handed for all three axes, so 90 degrees about +y here equals
// InitRotateTransform(0, -90, 0).
void Matrix4f::InitRotateTransform(const Quaternion& q) {
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    InitIdentity();
    m[0][0] = 1 - 2 * (y * y + z * z); m[0][1] = 2 * (x * y - w * z);     m[0][2] = 2 * (x * z + w * y);
    m[1][0] = 2 * (x * y + w * z);     m[1][1] = 1 - 2 * (x * x + z * z); m[1][2] = 2 * (y * z - w * x);
    m[2][0] = 2 * (x * z - w * y);     m[2][1] = 2 * (y * z + w * x);     m[2][2] = 1 - 2 * (x * x + y * y);
}

namespace {
// The 3 x 3 minor of m without row r and column c.
float minor3(const float (&m)[4][4], int r, int c) {
    int rows[3], cols[3];
    for (int i = 0, k = 0; i < 4; ++i)
        if (i != r)
            rows[k++] = i;
    for (int j = 0, k = 0; j < 4; ++j)
        if (j != c)
            cols[k++] = j;
    const auto e = [&](int i, int j) { return m[rows[i]][cols[j]]; };
    return e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) - e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
           e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
}
float cofactor(const float (&m)[4][4], int r, int c) { return ((r + c) % 2 == 0 ? 1.0f : -1.0f) * minor3(m, r, c); }
}  // namespace

float Matrix4f::Determinant() const {
    float d = 0;
    for (int j = 0; j < 4; ++j)
        d += m[0][j] * cofactor(m, 0, j);
    return d;
}

bool Matrix4f::Inverse() {
    const float d = Determinant();
    // Compares with exact zero, so a nearly singular matrix is still inverted, into very large
    // values. The second test catches overflow and NaN in the input.
    if (d == 0 || !std::isfinite(d))
        return false;
    // Filled apart from m, since the cofactors still read the old elements until the loop ends.
    Matrix4f inv;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            inv.m[j][i] = cofactor(m, i, j) / d;  // the adjugate is the transposed cofactor matrix
    *this = inv;
    return true;
}

// Uses the half angle, because Rotate applies the quaternion on both sides: 90 degrees about z
// gives (0, 0, 0.707, 0.707). The axis is not normalized here.
Quaternion Quaternion::FromAxisAngle(const Vector3f& axis, float angle) {
    const double half = angle * kRad / 2;
    const float s = static_cast<float>(std::sin(half));
    return {axis.x * s, axis.y * s, axis.z * s, static_cast<float>(std::cos(half))};
}

void Quaternion::Normalize() {
    const float len = std::sqrt(x * x + y * y + z * z + w * w);
    if (len > 0) {
        x /= len;
        y /= len;
        z /= len;
        w /= len;
    }
}

Vector3f Quaternion::ToDegrees() const {
    // InitRotateTransform is Rz * Ry * Rx with Ry's sine negated: read the angles off the
    // quaternion's matrix (rows 2 and 1, column 0).
    const double deg = 1.0 / kRad;
    // Rounding can push the value slightly past 1, where asin would return NaN. At y = 90 or -90
    // both atan2 calls get arguments near zero, so x and z are no longer determined separately.
    const double sy = std::max(-1.0, std::min(1.0, 2.0 * (double(x) * z - double(w) * y)));
    return {static_cast<float>(std::atan2(2.0 * (double(y) * z + double(w) * x), 1.0 - 2.0 * (double(x) * x + double(y) * y)) * deg),
            static_cast<float>(std::asin(sy) * deg),
            static_cast<float>(std::atan2(2.0 * (double(x) * y + double(w) * z), 1.0 - 2.0 * (double(y) * y + double(z) * z)) * deg)};
}

// The order matters: as rotations, l * r turns by r first and then by l.
Quaternion operator*(const Quaternion& l, const Quaternion& r) {
    return {l.w * r.x + l.x * r.w + l.y * r.z - l.z * r.y, l.w * r.y - l.x * r.z + l.y * r.w + l.z * r.x,
            l.w * r.z + l.x * r.y - l.y * r.x + l.z * r.w, l.w * r.w - l.x * r.x - l.y * r.y - l.z * r.z};
}

Quaternion operator*(const Quaternion& q, const Vector3f& v) { return q * Quaternion(v.x, v.y, v.z, 0); }

void Vector3f::Rotate(float angle, const Vector3f& axis) {
    const Quaternion r = Quaternion::FromAxisAngle(axis, angle);
    // The conjugate undoes r only at unit length, hence the unit axis. The scalar part of the
    // result is zero up to rounding and is dropped.
    const Quaternion w = r * *this * r.Conjugate();
    x = w.x;
    y = w.y;
    z = w.z;
}

const Matrix4f* Pipeline::GetWorldTrans() {
    Matrix4f s, r, t;
    s.InitScaleTransform(scale_.x, scale_.y, scale_.z);
    r.InitRotateTransform(rotate_.x, rotate_.y, rotate_.z);
    t.InitTranslationTransform(world_pos_.x, world_pos_.y, world_pos_.z);
    // Scales, turns, then moves, so the position is not scaled: with scale 2 and position (5,0,0),
    // (1,0,0) goes to (7,0,0), while moving first would give (12,0,0).
    world_ = t * r * s;
    return &world_;
}

const Matrix4f* Pipeline::GetViewTrans() {
    Matrix4f t, c;
    t.InitTranslationTransform(-cam_pos_.x, -cam_pos_.y, -cam_pos_.z);
    c.InitCameraTransform(cam_target_, cam_up_);
    // The shift comes first, so that the rotation turns about the camera position, which lands on
    // the origin.
    view_ = c * t;
    return &view_;
}

const Matrix4f* Pipeline::GetProjTrans() {
    proj_.InitPersProjTransform(pers_);
    return &proj_;
}

const Matrix4f* Pipeline::GetVPTrans() {
    // Called for their effect on view_ and proj_, which the product below reads; without them it
    // would use the settings of an earlier call.
    GetViewTrans();
    GetProjTrans();
    vp_ = proj_ * view_;
    return &vp_;
}

const Matrix4f* Pipeline::GetWVPTrans() {
    GetWorldTrans();
    GetVPTrans();
    wvp_ = vp_ * world_;
    return &wvp_;
}

const Matrix4f* Pipeline::GetWVOrthoPTrans() {
    GetWorldTrans();
    GetViewTrans();
    Matrix4f o;
    o.InitOrthoProjTransform(ortho_);
    // Shares wvp_ with GetWVPTrans, so a pointer obtained from either one shows the result of
    // whichever ran last.
    wvp_ = o * view_ * world_;
    return &wvp_;
}

const Matrix4f* Pipeline::GetWVTrans() {
    GetWorldTrans();
    GetViewTrans();
    wv_ = view_ * world_;
    return &wv_;
}

// Leaves the camera out: world coordinates go straight into the projection. The local p keeps
// proj_ as GetProjTrans last left it.
const Matrix4f* Pipeline::GetWPTrans() {
    GetWorldTrans();
    Matrix4f p;
    p.InitPersProjTransform(pers_);
    wp_ = p * world_;
    return &wp_;
}
