// The per-view transforms of the fish-eye drawing: the pipeline that places a view's mesh and the
// texture rotation that points it into the hemisphere; also the per-view animation step.
#pragma once

#include "FishMath.h"
#include "fish_types.h"

// Prepares the pipeline for one view and returns the texture rotation in tex; cull tells whether
// back faces are culled. May write interpolated pan, tilt and zoom into view and the unroll
// factor into dyn.
void WZ_FISH_ROTMATRIX(Pipeline& p, Matrix4f& tex, jtFISHEYE_VIEW_S& view, jtFISHEYE_ATTR_S& dyn, uint32_t mount,
                       float lens_angle, bool* cull);
// Prepares the pipeline for one outline of a PTZ view on an overview drawn by program 1 to 4.
void WZ_FISH_ROTMATRIX_RANGE(Pipeline& p, float pan, float tilt, uint32_t mount, int program);
// The animation step before view i is drawn.
void fishMorphStep(jtFISHEYE_ATTR_S& a, int i);

#include <sys/time.h>

#include <functional>

// What one drawn view needs from the frame pass.
struct FishViewPass {
    int index = 0;
    int full = -1;           // the full view, or -1
    Matrix4f tex, tex2;      // texture rotations (tex2 for the upper strip of the split panorama)
    Matrix4f rot_pos;        // world-view-orthographic matrix
    bool cull = false;
    bool split = false;      // types 4 and 17: two stacked half panoramas
    float vec4[4] = {};      // first model, second model, blend, zoom
    float cylind = 1;
    int mount_mode = 0;      // texture orientation flag of the shader
};

// The per-frame work of a corrected layout without drawing: outline time-out, animation and the
// transforms of each view; draw is called for every view that is to be drawn.
void fishFramePass(jtFISHEYE_ATTR_S& a, const timeval& now, uint32_t mount, float lens_angle,
                   const std::function<void(const FishViewPass&)>& draw);
