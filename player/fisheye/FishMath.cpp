#include "FishMath.h"

namespace {
constexpr double kRad = 3.14159265358979323846 / 180.0;

void RotX(Matrix4f& r, float deg) {
    const float a = static_cast<float>(deg * kRad), c = std::cos(a), s = std::sin(a);
    r.InitIdentity();
    r.m[1][1] = c;
    r.m[1][2] = -s;
    r.m[2][1] = s;
    r.m[2][2] = c;
}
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

void Matrix4f::InitRotateTransform(float x, float y, float z) {
    Matrix4f rx, ry, rz;
    RotX(rx, x);
    RotY(ry, y);
    RotZ(rz, z);
    *this = rz * ry * rx;
}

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
    if (t == 0 || range == 0)
        return;
    m[0][0] = 1.0f / (t * ar);
    m[1][1] = 1.0f / t;
    m[2][2] = (-p.zNear - p.zFar) / range;
    m[2][3] = 2.0f * p.zFar * p.zNear / range;
    m[3][2] = 1.0f;
}

void Matrix4f::InitOrthoProjTransform(const jtOrthoProjInfo_S& p) {
    InitIdentity();
    if (p.r == p.l || p.t == p.b || p.f == p.n)
        return;  // a degenerate box leaves the identity rather than dividing by zero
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

Vector3f Matrix4f::Apply(const Vector3f& v) const {
    const Vector4f o = *this * Vector4f{v.x, v.y, v.z, 1};
    return {o.x, o.y, o.z};
}

void Matrix4f::Transposed(float out[16]) const {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[j * 4 + i] = m[i][j];
}

const Matrix4f* Pipeline::GetWorldTrans() {
    Matrix4f s, r, t;
    s.InitScaleTransform(scale_.x, scale_.y, scale_.z);
    r.InitRotateTransform(rotate_.x, rotate_.y, rotate_.z);
    t.InitTranslationTransform(world_pos_.x, world_pos_.y, world_pos_.z);
    world_ = t * r * s;
    return &world_;
}

const Matrix4f* Pipeline::GetViewTrans() {
    Matrix4f t, c;
    t.InitTranslationTransform(-cam_pos_.x, -cam_pos_.y, -cam_pos_.z);
    c.InitCameraTransform(cam_target_, cam_up_);
    view_ = c * t;
    return &view_;
}

const Matrix4f* Pipeline::GetProjTrans() {
    proj_.InitPersProjTransform(pers_);
    return &proj_;
}

const Matrix4f* Pipeline::GetVPTrans() {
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
    wvp_ = o * view_ * world_;
    return &wvp_;
}

const Matrix4f* Pipeline::GetWVTrans() {
    GetWorldTrans();
    GetViewTrans();
    wv_ = view_ * world_;
    return &wv_;
}

const Matrix4f* Pipeline::GetWPTrans() {
    GetWorldTrans();
    Matrix4f p;
    p.InitPersProjTransform(pers_);
    wp_ = p * world_;
    return &wp_;
}
