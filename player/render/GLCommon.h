// OpenGL entry points for the views (libGL exports every core function on Linux) and the
// WZ_COMMON_ helpers that create and destroy shaders, programs, textures, buffers and frame
// buffers and read a file into memory.
#pragma once

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdint>

extern "C" {
// Whole file (length 0) or length bytes from offset, in a zero-filled buffer one byte longer;
// null on failure. The caller frees it with free().
char* WZ_COMMON_LoadFile(const char* path, uint64_t offset, uint64_t length, const char* mode);
GLuint WZ_COMMON_CreateShader(const char* source, GLenum type);
GLuint WZ_COMMON_CreateProgram(GLuint vertex_shader, GLuint fragment_shader);
GLuint WZ_COMMON_CreateTexture(GLenum unit, GLenum target, GLint wrap, GLint filter);
GLuint WZ_COMMON_CreateBuffer(GLenum target, GLsizeiptr size, const void* data);
GLuint WZ_COMMON_CreateFBO(GLuint texture, GLenum target, GLenum attachment);
void WZ_COMMON_DestroyShader(GLuint id);
void WZ_COMMON_DestroyProgram(GLuint id);
void WZ_COMMON_DestroyTexture(GLuint id);
void WZ_COMMON_DestroyBuffer(GLuint id);
void WZ_COMMON_DestroyFBO(GLuint id);
void* WZ_COMMON_CreateNativeDisplay();
void WZ_COMMON_DestroyNativeDisplay();
void WZ_COMMON_DestroyNativeWindow(void* window);
}
