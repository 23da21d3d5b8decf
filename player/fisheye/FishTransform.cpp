/*
 * Computes, view by view, the matrices and shader values with which a corrected layout is drawn.
 * fishFramePass runs the loop: fishMorphStep first loads stFrom and stTo or advances a running
 * blend, WZ_FISH_ROTMATRIX then turns them into a pipeline and a texture rotation, and the result
 * goes to the callback. stFrom, stTo and fMorph live in the attribute record and are reused from
 * view to view, so this order matters.
 */
#include "FishTransform.h"

namespace {
float Lerp(float a, float b, float t) { return a + (b - a) * t; }

void Camera(Pipeline& p) {
    p.WorldPos(0, 0, 0);
    p.SetCamera({0, 0, 1}, {0, 0, 1}, {0, 1, 0});
}

// Interpolates the orthographic box from f to t. Blends use the fixed depth range -10 to 100;
// otherwise the view's own near and far apply.
void SetBox(Pipeline& p, const jtFISHEYE_VIEW_S& f, const jtFISHEYE_VIEW_S& t, float k, bool fixed_near_far) {
    jtOrthoProjInfo_S o;
    o.l = Lerp(f.fOrtho[0], t.fOrtho[0], k);
    o.r = Lerp(f.fOrtho[1], t.fOrtho[1], k);
    o.b = Lerp(f.fOrtho[2], t.fOrtho[2], k);
    o.t = Lerp(f.fOrtho[3], t.fOrtho[3], k);
    o.n = fixed_near_far ? -10.0f : f.fNearFar[0];
    o.f = fixed_near_far ? 100.0f : f.fNearFar[1];
    p.SetOrthographicProj(o);
}
}  // namespace

void WZ_FISH_ROTMATRIX(Pipeline& p, Matrix4f& tex, jtFISHEYE_VIEW_S& v, jtFISHEYE_ATTR_S& dyn, uint32_t mount,
                       float a, bool* cull) {
    Camera(p);
    const jtFISHEYE_VIEW_S& F = dyn.stFrom;
    const jtFISHEYE_VIEW_S& T = dyn.stTo;
    float base = F.fBaseAngle;
    // During an animation the blended pan, tilt and zoom are written back into the view, so the
    // stored view follows the movement.
    if (dyn.bMorphRun) {
        const float k = dyn.fMorph;
        v.fPan = Lerp(F.fPan, T.fPan, k);
        v.fTilt = Lerp(F.fTilt, T.fTilt, k);
        v.fZoom = Lerp(F.fZoom, T.fZoom, k);
        base = Lerp(F.fBaseAngle, T.fBaseAngle, k);
        SetBox(p, F, T, k, true);
    } else {
        // With F at both ends and a factor of 0, this is simply the view's own box.
        SetBox(p, F, F, 0, false);
    }
    if (cull)
        *cull = false;
    const float pan = v.fPan, tilt = v.fTilt;
    tex.InitIdentity();
    p.Scale(1, 1, 1);
    p.Rotate(0, 0, 0);
    // The start model picks the branch, so a blend towards another model keeps the start model's
    // rotation scheme until fishMorphStep finishes it.
    switch (F.eModel) {
    case 0: case 1: case 5:
        p.Rotate(base, 0, 0);
        p.Scale(v.fZoom, v.fZoom, v.fZoom);
        if (mount <= 1) {
            tex.InitRotateTransform(0, tilt, pan);
        } else if (F.eModel == 0) {
            p.Rotate(0, 0, 0);
            tex.InitRotateTransform(pan, tilt, a - 90 - (mount == 3 ? pan / 2 : 0.0f));
        } else {
            p.Rotate(180, 0, 0);
            tex.InitRotateTransform(0, tilt, a);
        }
        break;
    case 2:
        p.Rotate(base, 0, 0);
        tex.InitRotateTransform(0, tilt, -pan);
        break;
    case 3:
        // Without an animation, tilt itself drives the unrolling towards the stTo that
        // fishMorphStep prepared. Tilt 0 gives blend 0 and zoom 1; tilt -20 gives blend 0.5, zoom
        // 2.5 and a base angle 15 lower; tilt -40 gives blend 1 and zoom 4.
        if (!dyn.bMorphRun) {
            dyn.fMorph = tilt / -40.0f;
            v.fZoom = 1 - 3 * tilt / 40.0f;
            base = Lerp(F.fBaseAngle, T.fBaseAngle, dyn.fMorph);
            SetBox(p, F, T, dyn.fMorph, true);
        }
        p.Rotate(base, 0, 0);
        tex.InitRotateTransform(0, 0, pan);
        break;
    case 4: {
        const float x = base - tilt;
        // Mounts 0 and 1 pan by rotating the texture; the others turn the mesh by pan, and the
        // last case also takes half of it off the texture angle.
        switch (mount) {
        case 0: p.Rotate(x, 0, 0); tex.InitRotateTransform(180, 0, -pan); break;
        case 1: p.Rotate(x, 0, 0); tex.InitRotateTransform(0, 0, pan); break;
        case 2: p.Rotate(x, pan, 0); tex.InitRotateTransform(0, 0, a); break;
        default: p.Rotate(x, pan, 0); tex.InitRotateTransform(0, 0, a - pan / 2); break;
        }
        // Culling is limited to this model on mounts 0 and 1, and stays off while bMorphStart is
        // 1.
        if (cull && mount <= 1 && dyn.bMorphStart != 1)
            *cull = true;
        break;
    }
    default:
        break;
    }
}

void WZ_FISH_ROTMATRIX_RANGE(Pipeline& p, float pan, float tilt, uint32_t mount, int program) {
    Camera(p);
    p.Scale(1, 1, 1);
    // Programs 1 and 4 on mounts 2 and up use the same angles as the default branch; on mounts 0
    // and 1 they differ only in the sign of pan.
    switch (program) {
    case 1: case 4:
        if (mount >= 2)
            p.Rotate(pan, -tilt, -90);
        else
            p.Rotate(0, tilt, mount == 0 ? pan : -pan);
        break;
    case 2:
        if (mount != 0)
            p.Rotate(180, tilt, pan + 180);
        else
            p.Rotate(0, tilt, pan);
        break;
    default:
        p.Rotate(pan, -tilt, -90);
        break;
    }
}

void fishMorphStep(jtFISHEYE_ATTR_S& a, int i) {
    if (i < 0 || i >= fisheye::kMaxViews)
        return;
    // The blend advances by 0.02 a call, not by elapsed time, so it takes about 50 calls. Once it
    // passes 1, the target becomes view 0 and the flags are cleared, whatever i is.
    if (a.bMorphRun) {
        a.fMorph += 0.02f;
        if (a.fMorph > 1) {
            a.stMove.bPressed = 0;
            a.fMorph = 0;
            a.bMorphStart = a.bMorphRun = 0;
            a.stView[0] = a.stTo;
            a.stFrom = a.stTo;
        }
        return;
    }
    // At rest both ends are the view itself, so blending between them changes nothing. Model 3 is
    // the exception: its target has a base angle 30 lower and a box of -1 to 1.
    a.stFrom = a.stTo = a.stView[i];
    if (a.stView[i].eModel == 3) {
        a.stTo.fBaseAngle = a.stFrom.fBaseAngle - 30;
        a.stTo.fOrtho[0] = -1;
        a.stTo.fOrtho[1] = 1;
        a.stTo.fOrtho[2] = -1;
        a.stTo.fOrtho[3] = 1;
    }
}

void fishFramePass(jtFISHEYE_ATTR_S& a, const timeval& now, uint32_t mount, float lens,
                   const std::function<void(const FishViewPass&)>& draw) {
    // Whole seconds are compared, and the outlines go off once the difference reaches 11.
    if (now.tv_sec - a.stLastTouch.tv_sec >= 11)
        a.bRangeShow = 0;
    const int n = a.u8ViewNum < fisheye::kMaxViews ? a.u8ViewNum : fisheye::kMaxViews;
    int full = -1;
    // The first view marked full wins; later marks are ignored.
    for (int k = 0; k < n; ++k)
        if (a.stView[k].bFull) {
            full = k;
            break;
        }
    const bool split = a.eCombType == 4 || a.eCombType == 17;
    for (int i = 0; i < n; ++i) {
        fishMorphStep(a, i);
        FishViewPass vp;
        vp.index = i;
        vp.full = full;
        vp.split = split;
        Pipeline p;
        WZ_FISH_ROTMATRIX(p, vp.tex, a.stView[i], a, mount, lens, &vp.cull);
        // Filled after WZ_FISH_ROTMATRIX because that call may have just rewritten fMorph and the
        // view's zoom.
        vp.vec4[0] = static_cast<float>(a.stFrom.eModel);
        vp.vec4[1] = static_cast<float>(a.stTo.eModel);
        vp.vec4[2] = a.fMorph;
        vp.vec4[3] = a.stView[i].fZoom;
        vp.rot_pos = *p.GetWVOrthoPTrans();
        // The second strip looks the opposite way, pan + 180. It works on copies, since
        // WZ_FISH_ROTMATRIX writes to both records and would otherwise disturb the stored view.
        if (split) {
            vp.cylind = 2;
            jtFISHEYE_VIEW_S turned = a.stView[i];
            turned.fPan += 180;
            jtFISHEYE_ATTR_S scratch = a;
            Pipeline p2;
            WZ_FISH_ROTMATRIX(p2, vp.tex2, turned, scratch, mount, lens, nullptr);
        }
        vp.mount_mode = (mount != 0 || a.stFrom.eModel == 5) ? 1 : 0;
        // Views ahead of the full one still get their animation step and transform but are not
        // drawn; the loop ends after the full view.
        if (full >= 0 && i != full)
            continue;
        if (draw)
            draw(vp);
        if (full >= 0 && i == full)
            break;
    }
}
