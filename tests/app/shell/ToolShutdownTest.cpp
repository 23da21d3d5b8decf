// Starts the built tool in a child process (offscreen, in a private network namespace), lets it
// close its window right after start and checks the order of its shut-down steps.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <algorithm>

#include <unistd.h>

namespace {

TEST(ToolShutdown, ClosingTheWindowShutsDownInOrderAndExitsZero)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private network namespace";
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("JT_TOOL_CLOSE_AFTER_MS", "300");
    tool.setProcessEnvironment(env);
    tool.start("unshare", {"--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\"", JT_TOOL_PATH});
    ASSERT_TRUE(tool.waitForStarted(5000));
    ASSERT_TRUE(tool.waitForFinished(30000)) << "the tool did not end after its window closed";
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

}  // namespace
