/*
 * Wraps the OpenGL calls that make and destroy shaders, programs, textures, buffers and frame
 * buffers, and reads a file or part of one into memory. The create helpers hand back a bare GL
 * name that the caller owns and gives to the matching destroy helper. They need a current GL
 * context, and several leave the new object bound. A failed compile, link or frame buffer check is
 * printed, and the name is returned all the same.
 */
#include "GLCommon.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

extern "C" {

// The result always has a zero byte after the data, so text can be used as a C string; an empty
// file gives an empty string, not null.
char* WZ_COMMON_LoadFile(const char* path, uint64_t offset, uint64_t length, const char* mode) {
    FILE* f = path && mode ? std::fopen(path, mode) : nullptr;
    if (!f) {
        std::fprintf(stderr, "Can not open file: %s\n", path ? path : "");
        return nullptr;
    }
    char* buf = nullptr;
    do {
        if (std::fseek(f, 0, SEEK_END) != 0)
            break;
        const long size = std::ftell(f);
        if (size < 0)
            break;
        // Length 0 stands for the full file size, so it goes with offset 0: for a 100-byte file
        // and offset 10, length becomes 100, more than the 90 bytes left, and the range is
        // refused.
        if (length == 0)
            length = uint64_t(size);
        // A range past the end of the file, or one that overflows, cannot be read whole.
        if (offset > uint64_t(size) || length > uint64_t(size) - offset ||
            length >= uint64_t(std::numeric_limits<long>::max()))
            break;
        if (std::fseek(f, long(offset), SEEK_SET) != 0)
            break;
        buf = static_cast<char*>(std::calloc(size_t(length) + 1, 1));
        if (!buf)
            break;
        if (std::fread(buf, 1, size_t(length), f) != size_t(length)) {
            std::free(buf);
            buf = nullptr;
        }
    } while (false);
    std::fclose(f);
    return buf;
}

GLuint WZ_COMMON_CreateShader(const char* source, GLenum type) {
    GLuint id = glCreateShader(type);
    glShaderSource(id, 1, &source, nullptr);
    glCompileShader(id);
    GLint status = 0;
    glGetShaderiv(id, GL_COMPILE_STATUS, &status);
    if (status != 1)
        std::fprintf(stderr, "func = %s, line = %d, value = %d\n", "WZ_COMMON_CreateShader", 465, status);
    return id;
}

// The two shaders stay attached and still belong to the caller; GL keeps a deleted shader alive
// until the program it is attached to goes.
GLuint WZ_COMMON_CreateProgram(GLuint vertex_shader, GLuint fragment_shader) {
    GLuint id = glCreateProgram();
    glAttachShader(id, vertex_shader);
    glAttachShader(id, fragment_shader);
    glLinkProgram(id);
    GLint status = 0;
    glGetProgramiv(id, GL_LINK_STATUS, &status);
    if (status != 1)
        std::fprintf(stderr, "func = %s, line = %d, value = %d\n", "WZ_COMMON_CreateProgram", 483, status);
    std::printf("program_id is %d\n", int(id));
    return id;
}

// Leaves the given unit active and the texture bound to it. No storage is allocated here; the
// caller uploads the pixels.
GLuint WZ_COMMON_CreateTexture(GLenum unit, GLenum target, GLint wrap, GLint filter) {
    GLuint id = 0;
    glActiveTexture(unit);
    glGenTextures(1, &id);
    glBindTexture(target, id);
    glTexParameteri(target, GL_TEXTURE_WRAP_S, wrap);
    glTexParameteri(target, GL_TEXTURE_WRAP_T, wrap);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, filter);
    return id;
}

GLuint WZ_COMMON_CreateBuffer(GLenum target, GLsizeiptr size, const void* data) {
    GLuint id = 0;
    glGenBuffers(1, &id);
    glBindBuffer(target, id);
    glBufferData(target, size, data, GL_STATIC_DRAW);
    return id;
}

// The new frame buffer stays bound, so the caller must bind its own target again before drawing
// elsewhere.
GLuint WZ_COMMON_CreateFBO(GLuint texture, GLenum target, GLenum attachment) {
    GLuint id = 0;
    glGenFramebuffers(1, &id);
    glBindFramebuffer(GL_FRAMEBUFFER, id);
    glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, target, texture, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE)
        std::fprintf(stderr, "func = %s, line = %d, value = %d\n", "WZ_COMMON_CreateFBO", 527, int(status));
    return id;
}

void WZ_COMMON_DestroyShader(GLuint id) {
    if (id)
        glDeleteShader(id);
}
void WZ_COMMON_DestroyProgram(GLuint id) {
    if (id)
        glDeleteProgram(id);
}
void WZ_COMMON_DestroyTexture(GLuint id) {
    if (id)
        glDeleteTextures(1, &id);
}
void WZ_COMMON_DestroyBuffer(GLuint id) {
    if (id)
        glDeleteBuffers(1, &id);
}
void WZ_COMMON_DestroyFBO(GLuint id) {
    if (id)
        glDeleteFramebuffers(1, &id);
}
void* WZ_COMMON_CreateNativeDisplay() { return nullptr; }
void WZ_COMMON_DestroyNativeDisplay() {}
void WZ_COMMON_DestroyNativeWindow(void* window) { std::free(window); }

}  // extern "C"
