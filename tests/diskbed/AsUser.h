// A piece of a test run as another user: a child process takes the user's ids and groups (root
// needed to give them) and runs it, so that what it does meets the kernel's checks for that user.
#pragma once

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace diskbed {

struct User {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // the supplementary groups
};

// What a child's end says: its exit code, or one of these.
constexpr int kCouldNotBecomeUser = 126;
constexpr int kDidNotEnd = -1;  // killed at the deadline, or ended by a signal

// The child's exit code once it ended, within `deadline`; past it the child is killed.
inline int awaitChild(pid_t child, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(child, &status, WNOHANG);
        if (got == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : kDidNotEnd;
        if (got < 0 && errno != EINTR)
            return kDidNotEnd;
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return kDidNotEnd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Forks a child that becomes `who` and exits with what `work` returns (0 to 125).
template <typename Work>
pid_t startAs(const User& who, Work work)
{
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
        ::setresuid(who.uid, who.uid, who.uid) != 0)
        ::_exit(kCouldNotBecomeUser);
    ::_exit(work());
}

// `work` as `who`, awaited: its result, kCouldNotBecomeUser or kDidNotEnd.
template <typename Work>
int runAs(const User& who, Work work, std::chrono::milliseconds deadline = std::chrono::seconds(60))
{
    const pid_t child = startAs(who, work);
    return child < 0 ? kDidNotEnd : awaitChild(child, deadline);
}

}  // namespace diskbed
