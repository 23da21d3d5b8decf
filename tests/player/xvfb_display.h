// A private Xvfb display for the OpenGL tests and benchmarks (Mesa llvmpipe renders there).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace player_test {

class XvfbDisplay {
public:
    // Starts Xvfb on a display number it picks itself (-displayfd: no race with other tests
    // starting theirs) and points DISPLAY and Qt's platform at it.
    bool Start() {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        // The child must not write out what this process still buffers.
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            std::freopen("/dev/null", "w", stderr);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
                     "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            return false;
        }
        // Xvfb writes the display number and a newline once it accepts connections.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (number.empty()) {
            Stop();
            return false;
        }
        const std::string name = ":" + number;
        ::setenv("DISPLAY", name.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        return true;
    }
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    ~XvfbDisplay() { Stop(); }

private:
    pid_t pid_ = -1;
};

}  // namespace player_test
