/*
 * Draws the fish-eye picture with OpenGL. Build links the shader programs and uploads the meshes,
 * and until it succeeds Render and Flip return without drawing. Render shows either the init-angle
 * picture alone or the passes that fishFramePass hands to DrawView, followed by the selection
 * frame and the PTZ ranges on the overview; Flip draws the plain picture on a quad. Both sample
 * the three plane textures whose ids were stored by SetSourceTextures, and both can end with a
 * capture into a buffer kept by the drawer. The calls need the GL context that holds these objects
 * to be current.
 */
#include "FishGLDrawer.h"

#include "FishMesh.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {
// place() computes a vertex position for one projection type, and main() blends the positions of
// types x and y by z, which lets one layout morph into another. The w component from 1 to 4
// becomes m from 0 to 1: type 3 unrolls from a curved cylinder to a flat strip with it, and type 4
// moves between two lens curves. Types without a branch of their own give the plain sphere. The
// texture row is mirrored when fMountMode is 0.
const char* kViewVS = R"(#version 150
in vec3 Map;
in vec3 Postion;
uniform mat4 mRotPos;
uniform mat4 mRotText;
uniform vec4 fVec4Para;
uniform float fCylindPara;
uniform float fMountMode;
out vec2 TexCoord;
vec4 place(int t, vec4 M, float a1, float b, float m) {
    float x = sin(a1) * sin(b);
    float y = sin(a1) * cos(b);
    float z = cos(a1);
    if (t == 0) return mRotPos * vec4(2.0 * tan(a1) * cos(b), 2.0 * tan(a1) * sin(b), 0.0, 1.0);
    if (t == 1) return mRotPos * vec4(x / sqrt(1.0 - y * y), y, z, 1.0);
    if (t == 2) return mRotPos * vec4(fCylindPara * b / 3.14, -(2.0 * sin(a1) - 1.0), 0.0, 1.0);
    if (t == 3) return mRotPos * vec4((1.0 - m) * sin(-b - 3.14) + m * b / 3.14, -(2.0 * sin(a1) - 1.0),
                                      (1.0 - m) * cos(-b - 3.14), 1.0);
    if (t == 4) {
        float aS = asin(sqrt(M.x * M.x / 1.1 + M.y * M.y) / 1.1);
        float aT = atan(sqrt(M.x * M.x + M.y * M.y));
        float bS = atan(M.y, M.x);
        float aP = aS * m + aT * (1.0 - m);
        return vec4((m + 1.0) * tan(aP) * cos(bS), (m + 1.0) * tan(aP) * sin(bS), cos(aP), 1.0);
    }
    return mRotPos * vec4(x, y, z, 1.0);
}
void main() {
    float a1 = 1.2 * Postion.x;
    float b = Postion.y;
    vec4 M = mRotPos * vec4(Map.x, Map.y, Map.z - 0.259, 1.0);
    float m = (fVec4Para.w - 1.0) / 3.0;
    vec4 p0 = place(int(fVec4Para.x + 0.5), M, a1, b, m);
    vec4 p1 = place(int(fVec4Para.y + 0.5), M, a1, b, m);
    gl_Position = p0 * (1.0 - fVec4Para.z) + p1 * fVec4Para.z;
    vec4 v = mRotText * vec4(Map, 1.0);
    if (fMountMode < 0.5)
        TexCoord = vec2((v.x + 1.0) / 2.0, 1.0 - (v.y + 1.0) / 2.0);
    else
        TexCoord = vec2((v.x + 1.0) / 2.0, (v.y + 1.0) / 2.0);
}
)";

// U and V are centred on zero first, so 0.5 in both gives a grey with red, green and blue equal to
// y. Y is used over its full range, with no offset taken off.
const char* kYuvFS = R"(#version 150
in vec2 TexCoord;
uniform sampler2D gSamplerY;
uniform sampler2D gSamplerU;
uniform sampler2D gSamplerV;
out vec4 fragColor;
void main() {
    float y = texture(gSamplerY, TexCoord).r;
    float u = texture(gSamplerU, TexCoord).r - 0.5;
    float v = texture(gSamplerV, TexCoord).r - 0.5;
    fragColor = vec4(y + 1.13983 * v, y - 0.39465 * u - 0.58060 * v, y + 2.03211 * u, 1.0);
}
)";

// Outlines (fRangeType 0) or markers (otherwise) of one PTZ view on an overview; PROG selects the
// overview's projection (1 hemisphere, 2 cylinder, 3 latitude-longitude, 4 selected frame).
const char* kRangeVS = R"(
in vec3 Map;
in vec3 Postion;
uniform mat4 mRotPos;
uniform float fMount;
uniform float fK;
uniform float fRangeType;
vec4 project(vec4 v) {
#if PROG == 2
    float b = atan(v.x, v.y);
    float a = acos(clamp(v.z, -1.0, 1.0));
    return vec4(b / 3.14, fMount * (1.0 - 2.0 * sin(a)), 0.0, 1.0);
#elif PROG == 3
    return vec4(v.x / sqrt(max(1e-6, 1.0 - v.y * v.y)), v.y, 0.0, 1.0);
#else
    return v;
#endif
}
void main() {
#if PROG == 4
    if (fRangeType > 0.5) { gl_Position = vec4(0.998 * Map.x, 0.998 * Map.y, 0.0, 1.0); return; }
#endif
    if (fRangeType < 0.5) {
        vec2 p = Postion.xy / fK;
        vec4 v = mRotPos * vec4(p.x, p.y, cos(asin(clamp(length(p), 0.0, 1.0))), 1.0);
        gl_Position = project(v);
    } else {
        vec4 c = mRotPos * vec4(0.0, 0.0, 1.0, 1.0);
#if PROG == 3
        c = vec4(normalize(c.xyz), 1.0);
#endif
        vec4 q = project(c);
#if PROG == 2
        gl_Position = vec4(q.x + Map.x / 4.0, q.y + fMount * Map.y / 4.0, 0.0, 1.0);
#else
        gl_Position = vec4(q.x + Map.x / 4.0, q.y + Map.y / 4.0, 0.0, 1.0);
#endif
    }
}
)";

const char* kColourFS = R"(#version 150
uniform vec4 vColor;
out vec4 fragColor;
void main() { fragColor = vColor; }
)";

// Both texture axes run against Postion: -1 samples at 1, and 1 samples at 0.
const char* kFlatVS = R"(#version 150
in vec3 Map;
in vec3 Postion;
uniform mat4 mRotPos;
out vec2 TexCoord;
void main() {
    gl_Position = mRotPos * vec4(Map, 1.0);
    TexCoord = vec2(1.0 - (Postion.x + 1.0) / 2.0, 1.0 - (Postion.y + 1.0) / 2.0);
}
)";

// Indexed by view number. The frame around a PTZ view and its range on the overview take the same
// entry, so the two can be matched by colour.
const float kColours[9][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}, {1, 0, 1, 1},
                              {0, 1, 1, 1}, {1, 1, 1, 1}, {0.5f, 1, 0, 1}, {0.5f, 0, 1, 1}};

// Gives 0 on failure, after printing at most 255 characters of the log and deleting the shader, so
// the caller has nothing to clean up.
GLuint Compile(const std::string& src, GLenum type) {
    GLuint s = glCreateShader(type);
    const char* p = src.c_str();
    glShaderSource(s, 1, &p, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[256] = {};
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        std::printf("fish-eye shader: %s\n", log);
        glDeleteShader(s);
        return 0;
    }
    return s;
}

// Gives 0 if either stage or the link fails. Both stages are compiled even when the first one
// fails, so both logs get printed.
GLuint Link(const std::string& vs, const std::string& fs) {
    GLuint v = Compile(vs, GL_VERTEX_SHADER), f = Compile(fs, GL_FRAGMENT_SHADER);
    GLuint p = 0;
    if (v && f) {
        p = glCreateProgram();
        glAttachShader(p, v);
        glAttachShader(p, f);
        // One attribute layout for every mesh: Map at 0, Postion at 1.
        glBindAttribLocation(p, 0, "Map");
        glBindAttribLocation(p, 1, "Postion");
        glBindFragDataLocation(p, 0, "fragColor");
        // Attribute and output bindings take effect only at a link, so they have to come before
        // this call.
        glLinkProgram(p);
        GLint ok = 0;
        glGetProgramiv(p, GL_LINK_STATUS, &ok);
        if (!ok) {
            glDeleteProgram(p);
            p = 0;
        }
    }
    // The linked program keeps its attached shaders alive; deleting here only marks them, and they
    // go together with the program.
    if (v)
        glDeleteShader(v);
    if (f)
        glDeleteShader(f);
    return p;
}

// A vertex is six floats, 24 bytes: Map at offset 0 and Postion at 12. Indices are 16-bit, so a
// mesh can address at most 65536 vertices.
void Upload(GLuint& vao, GLuint& vbo, GLuint& ibo, const std::vector<float>& verts, const std::vector<uint16_t>& idx) {
    glGenVertexArrays(1, &vao);
    // Bound before the element buffer, since the vertex array records that binding; the draw calls
    // later bind the vertex array alone.
    glBindVertexArray(vao);
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(verts.size() * sizeof(float)), verts.data(), GL_STATIC_DRAW);
    glGenBuffers(1, &ibo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(idx.size() * sizeof(uint16_t)), idx.data(),
                 GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 24, nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 24, reinterpret_cast<const void*>(12));
    glBindVertexArray(0);
}

void SetMatrix(GLint loc, const Matrix4f& m) {
    // Row-major matrices go up transposed.
    if (loc >= 0)
        glUniformMatrix4fv(loc, 1, GL_TRUE, &m.m[0][0]);
}

int Truncate(float v) { return static_cast<int>(v); }
}  // namespace

FishGLDrawer::~FishGLDrawer() { Release(); }

// Gives -1 for a program that failed to link or a uniform the linker dropped. GL ignores uniform
// calls on location -1, so callers need no check.
GLint FishGLDrawer::Loc(int program, const char* name) const {
    return programs_[program] ? glGetUniformLocation(programs_[program], name) : -1;
}

bool FishGLDrawer::Build(const jtFISH_INTRIC_PARA_S&) {
    // Frees the objects of an earlier Build, so calling it again does not leak them.
    Release();
    programs_[0] = Link(kViewVS, kYuvFS);
    // GLSL wants #version ahead of everything else, so the version and the PROG define are put in
    // front of a source that carries neither.
    for (int p = 1; p <= 4; ++p)
        programs_[p] = Link("#version 150\n#define PROG " + std::to_string(p) + "\n" + kRangeVS, kColourFS);
    programs_[5] = Link(kFlatVS, kYuvFS);
    for (int p : {0, 5}) {
        if (!programs_[p])
            continue;
        // glUniform acts on the program in use. The units are set once here and have to match the
        // order in which BindSources binds the planes.
        glUseProgram(programs_[p]);
        glUniform1i(Loc(p, "gSamplerY"), 0);
        glUniform1i(Loc(p, "gSamplerU"), 1);
        glUniform1i(Loc(p, "gSamplerV"), 2);
    }
    glUseProgram(0);
    Upload(hemisphere_.vao, hemisphere_.vbo, hemisphere_.ibo, fishModNormal(), fishModIndexBuffer());
    Upload(range_.vao, range_.vbo, range_.ibo, fishModSphereRE(), fishModIndexBufferRange());
    Upload(rect_.vao, rect_.vbo, rect_.ibo, fishModRectRE(), fishModIndexBufferRect());
    Upload(quad_.vao, quad_.vbo, quad_.ibo, fishModRectRE(), fishModIndexBufferORG());
    built_ = true;
    // One failed program makes the whole build fail. The objects that were made stay until the
    // next Release.
    for (GLuint p : programs_)
        built_ = built_ && p != 0;
    return built_;
}

// Handles go back to zero once deleted, so a second call finds nothing to do. The plane textures
// belong to the caller and are not deleted.
void FishGLDrawer::Release() {
    for (GLuint& p : programs_)
        if (p) {
            glDeleteProgram(p);
            p = 0;
        }
    for (Mesh* m : {&hemisphere_, &range_, &rect_, &quad_}) {
        if (m->vbo)
            glDeleteBuffers(1, &m->vbo);
        if (m->ibo)
            glDeleteBuffers(1, &m->ibo);
        if (m->vao)
            glDeleteVertexArrays(1, &m->vao);
        *m = Mesh{};
    }
    if (built_)
        std::printf("GL Release End!\n");
    built_ = false;
}

// Stores the ids only; the textures must still exist when the next frame is drawn.
void FishGLDrawer::SetSourceTextures(unsigned y, unsigned u, unsigned v) {
    sources_[0] = y;
    sources_[1] = u;
    sources_[2] = v;
}

void FishGLDrawer::BindSources() {
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
        glBindTexture(GL_TEXTURE_2D, sources_[i]);
    }
}

// Draws one pass with the hemisphere mesh. The caller has to have cleared the area, since several
// passes share one frame.
void FishGLDrawer::DrawView(const FishViewPass& vp, const FishDrawArea& ar, const jtFISHEYE_ATTR_S& a) {
    glUseProgram(programs_[0]);
    BindSources();
    glBindVertexArray(hemisphere_.vao);
    // Set either way for each pass, because the state left by the previous pass would otherwise
    // carry over.
    if (vp.cull)
        glEnable(GL_CULL_FACE);
    else
        glDisable(GL_CULL_FACE);
    glUniform4fv(Loc(0, "fVec4Para"), 1, vp.vec4);
    glUniform1f(Loc(0, "fCylindPara"), vp.cylind);
    glUniform1f(Loc(0, "fMountMode"), static_cast<float>(vp.mount_mode));
    SetMatrix(Loc(0, "mRotPos"), vp.rot_pos);
    const GLint tex = Loc(0, "mRotText");
    const float W = static_cast<float>(ar.width), H = static_cast<float>(ar.height);
    // A split pass shows the mesh twice, stacked, with a texture matrix for each half. GL counts
    // from the bottom, so tex fills the lower half and tex2 the upper: at height 1080 both get 540
    // rows, the second starting at 540.
    if (vp.split) {
        SetMatrix(tex, vp.tex);
        glViewport(ar.x, ar.y, ar.width, ar.height / 2);
        glDrawElements(GL_TRIANGLES, fisheye::kGridIndices, GL_UNSIGNED_SHORT, nullptr);
        SetMatrix(tex, vp.tex2);
        glViewport(ar.x, ar.y + ar.height / 2, ar.width, ar.height / 2);
        glDrawElements(GL_TRIANGLES, fisheye::kGridIndices, GL_UNSIGNED_SHORT, nullptr);
        return;
    }
    SetMatrix(tex, vp.tex);
    const jtFISHEYE_VIEW_S& v = a.stView[vp.index];
    // A maximised view takes the whole area; the others take their fractions of it. With width
    // 1920, fRectX = 0.5 and fRectW = 0.5 give a viewport from 960 that is 960 wide.
    if (vp.full == vp.index)
        glViewport(ar.x, ar.y, ar.width, ar.height);
    else
        glViewport(Truncate(static_cast<float>(ar.x) + v.fRectX * W), Truncate(static_cast<float>(ar.y) + v.fRectY * H),
                   Truncate(v.fRectW * W), Truncate(v.fRectH * H));
    glDrawElements(GL_TRIANGLES, fisheye::kViewIndices, GL_UNSIGNED_SHORT, nullptr);
}

void FishGLDrawer::Render(const FishDrawArea& ar, const timeval& now, jtFISHEYE_ATTR_S& a,
                          const jtFISHEYE_INITANGLE_S& init, jtFISH_OUT_INFO_S* out) {
    if (!built_)
        return;
    glViewport(ar.x, ar.y, ar.width, ar.height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDisable(GL_CULL_FACE);
    // Without a depth test later draws cover earlier ones, so the frame and the ranges have to
    // follow the views.
    glDisable(GL_DEPTH_TEST);
    // This mode returns before the capture, so a requested snapshot is not filled in.
    if (init.u8State) {
        DrawInitAngle(ar, init);
        glFlush();
        return;
    }
    int full = -1;
    fishFramePass(a, now, a.eMountMode, init.fAngle, [&](const FishViewPass& vp) {
        // Remembered for the overlays below, which depend on whether a view is maximised; it stays
        // -1 if no pass runs.
        full = vp.full;
        DrawView(vp, ar, a);
    });
    glDisable(GL_CULL_FACE);
    const int n = a.u8ViewNum < fisheye::kMaxViews ? a.u8ViewNum : fisheye::kMaxViews;
    // With nine views the ranges are drawn as fixed-size markers, otherwise as outlines that
    // follow the zoom.
    const float range_type = n == 9 ? 1.0f : 0.0f;
    const float W = static_cast<float>(ar.width), H = static_cast<float>(ar.height);
    const auto rect_viewport = [&](const jtFISHEYE_VIEW_S& v, bool whole) {
        if (whole)
            glViewport(ar.x, ar.y, ar.width, ar.height);
        else
            glViewport(Truncate(static_cast<float>(ar.x) + v.fRectX * W),
                       Truncate(static_cast<float>(ar.y) + v.fRectY * H), Truncate(v.fRectW * W),
                       Truncate(v.fRectH * H));
    };
    Matrix4f identity;
    identity.InitIdentity();
    const int sel = a.u8SelView;
    // The frame marks the selected PTZ view, not the overview itself. It is left out while a view
    // is maximised and in layouts that have neither an overview nor four views.
    if (sel < n && a.u8OverviewView != a.u8SelView && a.bRangeShow && (a.bOverview || n == 4) && full < 0) {
        glUseProgram(programs_[4]);
        glBindVertexArray(rect_.vao);
        SetMatrix(Loc(4, "mRotPos"), identity);
        glUniform4fv(Loc(4, "vColor"), 1, kColours[sel]);
        glUniform1f(Loc(4, "fMount"), 1);
        glUniform1f(Loc(4, "fK"), a.stView[sel].fZoom);
        // Range type 1 makes program 4 ignore the matrix and place the rectangle at 0.998 of the
        // viewport, which keeps the line just inside its edge.
        glUniform1f(Loc(4, "fRangeType"), 1);
        rect_viewport(a.stView[sel], a.stView[sel].bFull != 0);
        glDrawElements(GL_LINE_LOOP, 4, GL_UNSIGNED_SHORT, nullptr);
    }
    const int ov = a.u8OverviewView;
    const int prog = static_cast<int>(a.u32RangeProgram);
    // Ranges need a visible overview, so they are drawn when nothing is maximised or when the
    // overview itself is. The program bounds keep out 0 and the programs that are not overview
    // projections.
    if (a.bRangeShow && a.bOverview && ov < n && prog >= 1 && prog <= 3 && (full < 0 || full == ov)) {
        float mount_sign = 1;
        if (prog == 2 && (a.eMountMode == 0 || n != 9)) {
            // The cylinder shader multiplies heights by fMount, so -1 mirrors the ranges
            // vertically for mount mode 0.
            mount_sign = a.eMountMode == 0 ? -1.0f : 1.0f;
            glEnable(GL_CULL_FACE);
        }
        glUseProgram(programs_[prog]);
        glBindVertexArray(range_.vao);
        glUniform1f(Loc(prog, "fMount"), mount_sign);
        glUniform1f(Loc(prog, "fRangeType"), range_type);
        rect_viewport(a.stView[ov], full == ov);
        for (int i = 0; i < n; ++i) {
            // PTZ views alone have a range, the same choice that OutlineHit makes when it looks
            // for one under the pointer.
            if (a.stView[i].eModel != 0)
                continue;
            Pipeline p;
            WZ_FISH_ROTMATRIX_RANGE(p, a.stView[i].fPan, a.stView[i].fTilt, a.eMountMode, prog);
            SetMatrix(Loc(prog, "mRotPos"), *p.GetWorldTrans());
            glUniform4fv(Loc(prog, "vColor"), 1, kColours[i]);
            // The outline is divided by the zoom: at zoom 2 it is half as large as at 1.
            glUniform1f(Loc(prog, "fK"), a.stView[i].fZoom);
            // The index buffer holds four blocks: outline, selected outline, marker, selected
            // marker. Each takes 4800 bytes, or 2400 16-bit indices, so the selected marker starts
            // at byte 14400.
            const int frame = n == 9 ? (i == sel ? 3 : 2) : (i == sel ? 1 : 0);
            glDrawElements(GL_TRIANGLES, fisheye::kRangeFrameIndices, GL_UNSIGNED_SHORT,
                           reinterpret_cast<const void*>(static_cast<uintptr_t>(frame) * 4800));
        }
        glDisable(GL_CULL_FACE);
    }
    // Returns once the GPU has finished, so this frame no longer reads the plane textures when the
    // caller gets control back.
    glFinish();
    Capture(ar, out);
}

void FishGLDrawer::Flip(const FishDrawArea& ar, const jtFISHEYE_ATTR_S& a, jtFISH_OUT_INFO_S* out) {
    if (!built_)
        return;
    glViewport(ar.x, ar.y, ar.width, ar.height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDisable(GL_CULL_FACE);
    glUseProgram(programs_[5]);
    BindSources();
    glBindVertexArray(quad_.vao);
    Pipeline p;
    const int n = a.u8ViewNum < fisheye::kMaxViews ? a.u8ViewNum : fisheye::kMaxViews;
    // The last view of the record supplies zoom and shift. Its fPan and fTilt count pixels here:
    // 192 on a width of 1920 moves the picture by 0.1. The size test keeps an empty area from
    // causing a division by zero.
    if (n > 0 && ar.width > 0 && ar.height > 0) {
        const jtFISHEYE_VIEW_S& v = a.stView[n - 1];
        p.Scale(v.fZoom, v.fZoom, v.fZoom);
        p.WorldPos(v.fPan / static_cast<float>(ar.width), -v.fTilt / static_cast<float>(ar.height), 0);
        p.Rotate(0, 180, 0);
    }
    SetMatrix(Loc(5, "mRotPos"), *p.GetWorldTrans());
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
    glFinish();
    Capture(ar, out);
}

// Builds a temporary one-view record and sends it through DrawView, so the current record is not
// touched.
void FishGLDrawer::DrawInitAngle(const FishDrawArea& ar, const jtFISHEYE_INITANGLE_S& init) {
    jtFISHEYE_ATTR_S one{};
    jtFISHEYE_VIEW_S& v = one.stView[0];
    v.eModel = 5;
    v.fZoom = 1;
    v.fOrtho[0] = -1;
    v.fOrtho[1] = 1;
    v.fOrtho[2] = -1;
    v.fOrtho[3] = 1;
    // Near and far of this view are open; the views' own depth range is used.
    v.fNearFar[0] = -10;
    v.fNearFar[1] = 100;
    v.fBaseAngle = 180;
    one.stFrom = one.stTo = v;
    FishViewPass vp;
    Pipeline p;
    WZ_FISH_ROTMATRIX(p, vp.tex, v, one, init.eMountMode, init.fAngle, &vp.cull);
    // Type 5 at both ends makes the two blended positions equal, so the blend factor has no
    // effect.
    vp.vec4[0] = 5;
    vp.vec4[1] = 5;
    vp.rot_pos = *p.GetWVOrthoPTrans();
    vp.mount_mode = 1;
    vp.full = 0;
    // The rectangle counts from the top and GL from the bottom: with height 1000, fY = 100 and fH
    // = 300 the viewport starts at 600.
    FishDrawArea sub{Truncate(init.fW), Truncate(init.fH), Truncate(init.fX),
                     Truncate(static_cast<float>(ar.height) - init.fY - init.fH)};
    DrawView(vp, sub, one);
}

// Fills the first output image when a snapshot is requested. The pixels stay in capture_, owned by
// the drawer: the pointer holds until the next capture or the end of the drawer, and the caller
// must not free it.
void FishGLDrawer::Capture(const FishDrawArea& ar, jtFISH_OUT_INFO_S* out) {
    if (!out || !out->bSnap || ar.width <= 0 || ar.height <= 0)
        return;
    // Rounds the width up to a multiple of four: 1918 becomes 1920, and 1920 stays. The image
    // reports this width, so readers have to take their row length from it.
    const int wr = (ar.width + 3) / 4 * 4;
    capture_.assign(static_cast<size_t>(wr) * static_cast<size_t>(ar.height) * 3, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fbo_);
    // Packs rows without padding, to match the buffer size computed above. An alignment of 8 left
    // by other code would pad a row of 4 pixels from 12 bytes to 16 and write past the end.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // GL delivers the bottom row first, so the image is stored from the bottom up, in blue, green,
    // red order.
    glReadPixels(0, 0, wr, ar.height, GL_BGR, GL_UNSIGNED_BYTE, capture_.data());
    jtIMAGE_S& img = out->stFishImgOut[0];
    img.pDataAddr[0] = capture_.data();
    img.width[0] = img.width[1] = wr;
    img.height[0] = img.height[1] = ar.height;
    out->imgNum = 1;
}
