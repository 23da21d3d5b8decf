// Vectors and 4 x 4 matrices of the fish-eye drawing: row-major, column vectors, angles in degrees.
#pragma once

#include <cmath>

struct Vector3f {
    float x = 0, y = 0, z = 0;
    Vector3f() = default;
    Vector3f(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
    Vector3f Cross(const Vector3f& v) const { return {y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x}; }
    Vector3f& Normalize() {
        const float len = std::sqrt(x * x + y * y + z * z);
        if (len > 0) {
            x /= len;
            y /= len;
            z /= len;
        }
        return *this;
    }
    // Turns the vector by `angle` degrees about `axis` (a unit vector), right-handed, through a
    // quaternion.
    void Rotate(float angle, const Vector3f& axis);
};

// A rotation quaternion: (x, y, z) the vector part, w the scalar part.
struct Quaternion {
    float x = 0, y = 0, z = 0, w = 1;
    Quaternion() = default;
    Quaternion(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
    // The rotation by `angle` degrees about the unit vector `axis`.
    static Quaternion FromAxisAngle(const Vector3f& axis, float angle);
    void Normalize();
    Quaternion Conjugate() const { return {-x, -y, -z, w}; }
    // The angles (x, y, z) in degrees that Matrix4f::InitRotateTransform turns into this rotation.
    Vector3f ToDegrees() const;
};

Quaternion operator*(const Quaternion& l, const Quaternion& r);
// The product with the pure quaternion (v, 0).
Quaternion operator*(const Quaternion& q, const Vector3f& v);

struct Vector4f {
    float x = 0, y = 0, z = 0, w = 0;
};

struct jtPersProjInfo {
    float FOV = 0, Width = 0, Height = 0, zNear = 0, zFar = 0;
};

struct jtOrthoProjInfo_S {
    float l = 0, r = 0, b = 0, t = 0, n = 0, f = 0;
};

class Matrix4f {
public:
    float m[4][4] = {};

    void InitIdentity();
    void InitScaleTransform(float x, float y, float z);
    // Rz * Ry * Rx
    void InitRotateTransform(float x, float y, float z);
    // Rx * Ry * Rz
    void InitRotateTransformRE(float x, float y, float z);
    // The rotation of a unit quaternion.
    void InitRotateTransform(const Quaternion& q);
    void InitTranslationTransform(float x, float y, float z);
    void InitCameraTransform(const Vector3f& target, const Vector3f& up);
    void InitPersProjTransform(const jtPersProjInfo& p);
    void InitOrthoProjTransform(const jtOrthoProjInfo_S& p);
    Matrix4f operator*(const Matrix4f& r) const;
    Vector4f operator*(const Vector4f& v) const;
    Vector3f Apply(const Vector3f& v) const;  // (v, 1) without the fourth row
    float Determinant() const;
    // Inverts in place; false, with the matrix unchanged, when it is singular.
    [[nodiscard]] bool Inverse();
    // Column-major copy for glUniformMatrix4fv without transpose.
    void Transposed(float out[16]) const;
};

// Builds the world, view and projection matrices of one view.
class Pipeline {
public:
    void Scale(float x, float y, float z) { scale_ = {x, y, z}; }
    void WorldPos(float x, float y, float z) { world_pos_ = {x, y, z}; }
    void Rotate(float x, float y, float z) { rotate_ = {x, y, z}; }
    void SetPerspectiveProj(const jtPersProjInfo& p) { pers_ = p; }
    void SetOrthographicProj(const jtOrthoProjInfo_S& p) { ortho_ = p; }
    void SetCamera(const Vector3f& pos, const Vector3f& target, const Vector3f& up) {
        cam_pos_ = pos;
        cam_target_ = target;
        cam_up_ = up;
    }

    const Matrix4f* GetWorldTrans();
    const Matrix4f* GetViewTrans();
    const Matrix4f* GetProjTrans();
    const Matrix4f* GetVPTrans();
    const Matrix4f* GetWVPTrans();
    const Matrix4f* GetWVOrthoPTrans();
    const Matrix4f* GetWVTrans();
    const Matrix4f* GetWPTrans();

private:
    Vector3f scale_{1, 1, 1}, world_pos_, rotate_;
    jtPersProjInfo pers_;
    jtOrthoProjInfo_S ortho_;
    Vector3f cam_pos_, cam_target_{0, 0, 1}, cam_up_{0, 1, 0};
    Matrix4f wvp_, vp_, wp_, wv_, world_, view_, proj_;
};
