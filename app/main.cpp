// Start-up and shut-down of the tool.
#include "CXmlLanguage.h"
#include "EventLoop.h"
#include "FileDescriptorLimit.h"
#include "IFontConfig.h"
#include "MainFrame.h"
#include "QtTranslation.h"
#include "Singleton.h"
#include "WZAppSetting.h"

#include "JTNet.h"
#include "JTOnvif.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QTextCodec>
#include <QThreadPool>
#include <QTimer>

#include <sys/resource.h>

#include <cstdlib>
#include <memory>

namespace {

// Work items may still be running a device login when the window closes; they get this long.
constexpr unsigned long kWorkerJoinMs = 30000;

const char kStyleSheet[] = ":/qss/Resource/JTDeviceTool.qss";

void logFileLimits()
{
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        qDebug() << "current limit:" << quint64(rl.rlim_cur);
        qDebug() << "max limit:" << quint64(rl.rlim_max);
    }
}

// Test hook: JT_TOOL_CLOSE_AFTER_MS closes the main window that many ms after start.
void scheduleAutoClose(QWidget* window)
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("JT_TOOL_CLOSE_AFTER_MS", &ok);
    if (ok && ms >= 0)
        QTimer::singleShot(ms, window, &QWidget::close);
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("utf8"));
    if (setFileDescriptorLimit(4096))
        qDebug() << "setrlimit success";
    logFileLimits();

    int exitCode = 0;
    {
        QApplication app(argc, argv);
        {
            QFile qss(kStyleSheet);
            if (qss.open(QIODevice::ReadOnly))
                app.setStyleSheet(QString::fromUtf8(qss.readAll()));
        }

        WZAppSetting* setting = Singleton<WZAppSetting>::instance();
        setting->LoadConfig();
        setting->InitLanguage();
        qInfo().noquote() << "startup: edition" << setting->edition << "language"
                          << setting->CurrentLanguageFile();

        installQtTranslation(app, QCoreApplication::applicationDirPath(), setting->qmFileName);

        QApplication::setFont(Singleton<IFontConfig>::instance()->GetGlobalFont());

        JTNetInit();
        JTNetSetEncription(1);
        JTOnvifInit();
        setting->onvifTimeoutsSet = false;
        if (RURarizIetSearchTimeout(2, 2, 2))
            setting->onvifTimeoutsSet = true;

        EventLoop* pool = EventLoop::getLoop();
        pool->startLoop();

        auto frame = std::make_unique<MainFrame>(nullptr);
        frame->setAttribute(Qt::WA_QuitOnClose, true);
        frame->setWindowTitle(LoadStringFromID(0));
        qInfo().noquote() << "startup: window title" << frame->windowTitle();
        frame->show();
        scheduleAutoClose(frame.get());

        exitCode = app.exec();

        frame.reset();
        qInfo("shutdown: main window destroyed");
        // Work items use the SDKs and the singletons: stop the pool and let running items end
        // before any of those go.
        pool->stopLoop();
        if (!pool->waitForWorkers(kWorkerJoinMs)) {
            qWarning("shutdown: a work item did not end; leaving without releasing");
            std::_Exit(exitCode);
        }
        qInfo("shutdown: worker pool stopped");
        // Transports a Stop is still closing (and other background jobs) end before the SDKs go.
        if (!QThreadPool::globalInstance()->waitForDone(static_cast<int>(kWorkerJoinMs))) {
            qWarning("shutdown: a background job did not end; leaving without releasing");
            std::_Exit(exitCode);
        }
        JTNetRelease();
        qInfo("shutdown: JTNetRelease");
        JTOnvifRelease();
        qInfo("shutdown: JTOnvifRelease");
        setting->UnInitLanguage();
        qInfo("shutdown: language catalogue unloaded");
    }
    qInfo("shutdown: application object destroyed");
    return exitCode;
}
