// The WZ_COMMON_ helpers in a real OpenGL 3.2 core context, and the file loader.
#include "GLCommon.h"
#include "OffscreenViewHost.h"
#include "player_test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace player_test;

namespace {

// Offset 0 with length 0 asks for the whole file; otherwise the range must lie inside the ten
// bytes. Each returned block belongs to the caller and goes back through std::free.
TEST(GLCommon, LoadFileWholeAndRanges) {
    TempDir dir;
    const std::string path = dir.File("f.txt");
    const std::string text = "0123456789";
    ASSERT_TRUE(WriteFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    char* all = WZ_COMMON_LoadFile(path.c_str(), 0, 0, "rb");
    ASSERT_NE(all, nullptr);
    EXPECT_STREQ(all, "0123456789");  // one zero byte past the data
    std::free(all);
    char* part = WZ_COMMON_LoadFile(path.c_str(), 3, 4, "rb");
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(part, "3456");
    std::free(part);
    // Bytes 8 to 11 are asked for but the data ends at 9, so the whole call fails instead of
    // returning the two bytes that exist.
    EXPECT_EQ(WZ_COMMON_LoadFile(path.c_str(), 8, 4, "rb"), nullptr);  // past the end
    // Offset plus length wraps round to 1 here, so a check of the plain sum against the file size
    // would let it through.
    EXPECT_EQ(WZ_COMMON_LoadFile(path.c_str(), ~0ull, 2, "rb"), nullptr);
    EXPECT_EQ(WZ_COMMON_LoadFile(dir.File("none").c_str(), 0, 0, "rb"), nullptr);
    EXPECT_EQ(WZ_COMMON_CreateNativeDisplay(), nullptr);
    WZ_COMMON_DestroyNativeWindow(std::malloc(8));
}

TEST(GLCommon, ShadersProgramsTexturesBuffersAndFramebuffers) {
    jtplay::OffscreenViewHost host(32, 32);
    auto surface = host.CreateSurface(jtplay::GLProfile::Core32, {});
    ASSERT_NE(surface, nullptr);
    // The helpers and the raw gl calls below act on the current context, so the lock has to last
    // until the final check. Declared after the surface, it is also released before the surface
    // goes.
    jtplay::SurfaceLock lock(surface.get());
    ASSERT_TRUE(lock);
    const char* vs = "#version 150\nin vec2 p;\nvoid main() { gl_Position = vec4(p, 0.0, 1.0); }\n";
    const char* fs = "#version 150\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";
    GLuint v = WZ_COMMON_CreateShader(vs, GL_VERTEX_SHADER);
    GLuint f = WZ_COMMON_CreateShader(fs, GL_FRAGMENT_SHADER);
    GLint ok = 0;
    glGetShaderiv(v, GL_COMPILE_STATUS, &ok);
    EXPECT_EQ(ok, 1);
    GLuint p = WZ_COMMON_CreateProgram(v, f);
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    EXPECT_EQ(ok, 1);
    // A broken stage still gives an id; its status tells.
    GLuint bad = WZ_COMMON_CreateShader("#version 150\nnot glsl", GL_FRAGMENT_SHADER);
    EXPECT_NE(bad, 0u);
    glGetShaderiv(bad, GL_COMPILE_STATUS, &ok);
    EXPECT_EQ(ok, 0);
    // The texture is left bound, which the parameter query and glTexImage2D below rely on.
    GLuint tex = WZ_COMMON_CreateTexture(GL_TEXTURE1, GL_TEXTURE_2D, GL_CLAMP_TO_EDGE, GL_NEAREST);
    GLint param = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &param);
    EXPECT_EQ(param, GL_NEAREST);
    // No pixels are passed, but the call gives the texture its 8 x 8 storage; without it the
    // framebuffer below could not be complete.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    const float data[4] = {1, 2, 3, 4};
    GLuint buf = WZ_COMMON_CreateBuffer(GL_ARRAY_BUFFER, sizeof data, data);
    GLint size = 0;
    glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    EXPECT_EQ(size, GLint(sizeof data));
    GLuint fbo = WZ_COMMON_CreateFBO(tex, GL_TEXTURE_2D, GL_COLOR_ATTACHMENT0);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    // Goes back to the surface's own framebuffer first, since deleting a bound framebuffer would
    // silently switch the binding to 0.
    glBindFramebuffer(GL_FRAMEBUFFER, surface->DefaultFramebuffer());
    WZ_COMMON_DestroyFBO(fbo);
    WZ_COMMON_DestroyBuffer(buf);
    WZ_COMMON_DestroyTexture(tex);
    WZ_COMMON_DestroyProgram(p);
    WZ_COMMON_DestroyShader(v);
    WZ_COMMON_DestroyShader(f);
    WZ_COMMON_DestroyShader(bad);
    WZ_COMMON_DestroyTexture(0);
    // The name was deleted above, and the extra destroy of 0 must have raised no GL error either.
    EXPECT_EQ(glIsTexture(tex), GL_FALSE);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
