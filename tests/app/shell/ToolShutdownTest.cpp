// Starts the built tool in a child process (offscreen, in a private network namespace), lets it
// close its window right after start and checks the order of its shut-down steps.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The tool reads and rewrites the files beside its executable: it runs from a private folder with
// the shipped config.xml and texts, never from the build folder a user's `make run` leaves behind.
bool stageTool(const QString& dir, QString* exe)
{
    *exe = dir + "/JTDeviceTool";
    if (::link(JT_TOOL_PATH, exe->toLocal8Bit().constData()) != 0 && !QFile::copy(JT_TOOL_PATH, *exe))
        return false;
    const QString src = JT_APP_SOURCE_DIR;
    return QDir(dir).mkdir("Language") && QFile::copy(src + "/config.xml", dir + "/config.xml") &&
           QFile::copy(src + "/Language/ENU.xml", dir + "/Language/ENU.xml") &&
           QFile::copy(src + "/Language/GER.xml", dir + "/Language/GER.xml");
}

// Runs the staged tool offscreen in a private network namespace until it has closed its window;
// false when it did not end within the time.
bool runTool(const QString& exe, QProcess& tool)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("JT_TOOL_CLOSE_AFTER_MS", "300");
    tool.setProcessEnvironment(env);
    tool.start("unshare", {"--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\"", exe});
    return tool.waitForStarted(5000) && tool.waitForFinished(30000);
}

// The tool staged in a folder of its own.
class ToolShutdown : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a private network namespace";
        ASSERT_TRUE(dir.isValid() && stageTool(dir.path(), &exe));
    }
    QTemporaryDir dir;
    QString exe;
};

TEST_F(ToolShutdown, ClosingTheWindowShutsDownInOrderAndExitsZero)
{
    QProcess tool;
    ASSERT_TRUE(runTool(exe, tool)) << "the tool did not end after its window closed";
    const QString err = QString::fromUtf8(tool.readAllStandardError());
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit) << qPrintable(err);
    EXPECT_EQ(tool.exitCode(), 0) << qPrintable(err);

    // config.xml and the language file beside the executable were read.
    EXPECT_TRUE(err.contains("startup: edition 5 language ENU.xml")) << qPrintable(err);
    EXPECT_TRUE(err.contains("startup: window title JT Device Tool")) << qPrintable(err);

    const QStringList steps = {
        "startup: window title",
        "shutdown: main window destroyed",
        "shutdown: worker pool stopped",
        "shutdown: JTNetRelease",
        "shutdown: JTOnvifRelease",
        "shutdown: language catalogue unloaded",
        "shutdown: application object destroyed",
    };
    int at = -1;
    for (const QString& step : steps) {
        const int next = err.indexOf(step);
        EXPECT_GT(next, at) << "step out of order or missing: " << qPrintable(step) << "\n" << qPrintable(err);
        at = std::max(at, next);
    }
}

// A FIFO in place of config.xml: the tool says so, starts with its defaults and ends as usual,
// rather than waiting in start-up for a writer.
TEST_F(ToolShutdown, ASettingsFileThatIsAFifoDoesNotStopTheStart)
{
    const QString config = dir.filePath("config.xml");
    ASSERT_TRUE(QFile::remove(config));
    ASSERT_EQ(::mkfifo(QFile::encodeName(config).constData(), 0600), 0);
    QProcess tool;
    ASSERT_TRUE(runTool(exe, tool)) << "the tool did not get through its start";
    const QString err = QString::fromUtf8(tool.readAllStandardError());
    EXPECT_EQ(tool.exitCode(), 0) << qPrintable(err);
    EXPECT_TRUE(err.contains("config.xml not read")) << qPrintable(err);
    EXPECT_TRUE(err.contains("not a regular file")) << qPrintable(err);
    EXPECT_TRUE(err.contains("shutdown: application object destroyed")) << qPrintable(err);
}

}  // namespace
