// Two tools adding to one MAC list at once, each a process of its own, by one name or one of them
// through a link: every address of both is in the list afterwards, each once. An add waits for
// another's hold on the list only so long.
#include "MacListFile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <map>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// One adder (MacListAdder.cpp) with pipes to its standard input and output.
class MacListAdderProcess {
public:
    MacListAdderProcess(const QString& file, quint64 first, int count)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string path = QFile::encodeName(file).toStdString();
        std::string from = QString::number(first, 16).toStdString();
        std::string n = std::to_string(count);
        char program[] = JT_MAC_LIST_ADDER;
        char* argv[] = {program, path.data(), from.data(), n.data(), nullptr};
        if (::posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~MacListAdderProcess()
    {
        if (toChild_ >= 0)
            ::close(toChild_);
        if (fromChild_ >= 0)
            ::close(fromChild_);
        if (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }
    MacListAdderProcess(const MacListAdderProcess&) = delete;
    MacListAdderProcess& operator=(const MacListAdderProcess&) = delete;

    // The next line the adder prints, awaited until the deadline; empty when none came.
    std::string readLine(int deadlineMs)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const qint64 left = deadlineMs - clock.elapsed();
            if (fromChild_ < 0 || left <= 0)
                return {};
            pollfd p{fromChild_, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0)
                continue;
            char chunk[256];
            const ssize_t got = ::read(fromChild_, chunk, sizeof chunk);
            if (got <= 0)
                return {};
            buffer_.append(chunk, size_t(got));
        }
    }
    bool go() { return toChild_ >= 0 && ::write(toChild_, "go\n", 3) == 3; }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

QString macOf(quint64 value)
{
    return MacListFile::normalise(QStringLiteral("%1").arg(value, 12, 16, QLatin1Char('0')));
}

class MacListOfTwoTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("INIT")));
    }
    // How often each line of the list occurs.
    std::map<QString, int> lines() const
    {
        std::map<QString, int> seen;
        QFile f(file_);
        if (!f.open(QIODevice::ReadOnly))
            return seen;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.isEmpty())
                ++seen[QString::fromLatin1(line)];
        return seen;
    }

    QTemporaryDir dir_;
    const QString file_ = dir_.filePath(QStringLiteral("INIT/Macaddress.txt"));
};

struct TwoToolsCase {
    const char* name;
    bool throughALink;  // one tool reaches the list through a link in another folder
};

void PrintTo(const TwoToolsCase& c, std::ostream* os)
{
    *os << c.name;
}

class MacListOfTwoToolsAtOnce : public MacListOfTwoTools, public ::testing::WithParamInterface<TwoToolsCase> {};

// Each of two processes adds its own 150 addresses, one call each, both starting together.
TEST_P(MacListOfTwoToolsAtOnce, ConcurrentAddsKeepEveryAddressOfBoth)
{
    constexpr int kAdds = 150;
    QString named = file_;
    if (GetParam().throughALink) {
        ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("shortcut")));
        named = dir_.filePath(QStringLiteral("shortcut/Macaddress.txt"));
        ASSERT_EQ(::symlink("../INIT/Macaddress.txt", QFile::encodeName(named).constData()), 0);
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QFile::remove(file_);
        const quint64 firstA = 0x0A0000000000ull + (quint64(round) << 16);
        const quint64 firstB = 0x0B0000000000ull + (quint64(round) << 16);
        MacListAdderProcess a(named, firstA, kAdds), b(file_, firstB, kAdds);
        ASSERT_EQ(a.readLine(60000), "ready");
        ASSERT_EQ(b.readLine(60000), "ready");
        ASSERT_TRUE(a.go());
        ASSERT_TRUE(b.go());
        const std::string done = "written " + std::to_string(kAdds) + " failed 0";
        EXPECT_EQ(a.readLine(240000), done);
        EXPECT_EQ(b.readLine(240000), done);

        const std::map<QString, int> seen = lines();
        int lost = 0;
        for (int i = 0; i < kAdds; ++i) {
            for (const quint64 mac : {firstA + quint64(i), firstB + quint64(i)}) {
                const auto it = seen.find(macOf(mac));
                if (it == seen.end()) {
                    ++lost;
                    continue;
                }
                EXPECT_EQ(it->second, 1) << qPrintable(it->first);
            }
        }
        EXPECT_EQ(lost, 0) << "addresses lost of " << 2 * kAdds;
        EXPECT_EQ(seen.size(), size_t(2 * kAdds));
    }
}

INSTANTIATE_TEST_SUITE_P(Names, MacListOfTwoToolsAtOnce,
                         ::testing::Values(TwoToolsCase{"OneName", false}, TwoToolsCase{"OneThroughALink", true}),
                         [](const ::testing::TestParamInfo<TwoToolsCase>& info) {
                             return std::string(info.param.name);
                         });

// Another tool holding the list (the folder's lock, taken here) past the wait: the add gives up,
// writes nothing and says so; once the list is free it goes through.
TEST_F(MacListOfTwoTools, AnAddGivesUpWhenTheListIsHeldPastItsWait)
{
    const int folder = ::open(QFile::encodeName(dir_.filePath(QStringLiteral("INIT"))).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(MacListFile::addTo(file_, {QStringLiteral("aa:bb:cc:dd:ee:01")}, 300), MacListFile::Result::WriteFailed);
    const qint64 waited = clock.elapsed();
    EXPECT_GE(waited, 300);
    EXPECT_LT(waited, 10000);
    EXPECT_FALSE(QFile::exists(file_));
    ::close(folder);
    EXPECT_EQ(MacListFile::addTo(file_, {QStringLiteral("aa:bb:cc:dd:ee:01")}, 300), MacListFile::Result::Written);
    EXPECT_EQ(lines(), (std::map<QString, int>{{QStringLiteral("AA:BB:CC:DD:EE:01"), 1}}));
}

}  // namespace
