// The pieces start-up uses: resources, style sheet, fonts, Qt translation, open-file limit.
#include "FileDescriptorLimit.h"
#include "IFontConfig.h"
#include "QtTranslation.h"
#include "Singleton.h"
#include "TestFiles.h"
#include "WZAppSetting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTranslator>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace {

TEST(AppResources, EveryNamedResourceIsCompiledIn)
{
    const char* const paths[] = {
        ":/qt/etc/qt.conf", ":/qss/Resource/JTDeviceTool.qss", ":/font/Resource/font/OpenSans-Medium.ttf",
        ":/font/Resource/font/OpenSans-Regular.ttf", ":/font/Resource/font/OpenSans-Bold.ttf",
        ":/icons/Resource/toolbar.png", ":/icons/Resource/down.png", ":/icons/Resource/logo.png",
        ":/icons/Resource/logo_sub.png", ":/icons/Resource/information.png", ":/icons/Resource/about-logo.png",
        ":/icons/Resource/warning.png", ":/icons/Resource/page-tab-normal.png", ":/icons/Resource/page-tab-hover.png",
        ":/icons/Resource/page-tab-pressed.png", ":/icons/Resource/page-tab-disable.png",
    };
    for (const char* p : paths)
        EXPECT_TRUE(QFile::exists(p)) << p;
    // Three buttons in three states make nine pictures, the first being close-normal.png.
    for (const char* b : {"close", "about", "min"})
        for (const char* s : {"normal", "hover", "pressed"})
            EXPECT_TRUE(QFile::exists(QString(":/icons/Resource/%1-%2.png").arg(b, s))) << b << s;
    QFile conf(":/qt/etc/qt.conf");
    ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
    const QByteArray text = conf.readAll();
    EXPECT_TRUE(text.contains("[Platforms]"));
    EXPECT_TRUE(text.contains("WindowsArguments = dpiawareness=1"));
}

QStringList g_startupMessages;
// Qt takes a plain function pointer as its message handler, so this cannot capture anything and
// the messages go to a global list.
void collect(QtMsgType, const QMessageLogContext&, const QString& msg) { g_startupMessages << msg; }

TEST(AppResources, StyleSheetParsesAndReferencesOnlyCompiledInImages)
{
    QFile qss(":/qss/Resource/JTDeviceTool.qss");
    ASSERT_TRUE(qss.open(QIODevice::ReadOnly));
    const QString sheet = QString::fromUtf8(qss.readAll());
    g_startupMessages.clear();
    auto* previous = qInstallMessageHandler(collect);
    const QString before = qApp->styleSheet();
    qApp->setStyleSheet(sheet);
    // Qt reports a bad sheet at run time through the message handler. Polishing a button with this
    // object name makes Qt apply the rules that select it while the handler is still collecting.
    QPushButton button("x");
    button.setObjectName("PageTabButton");
    button.ensurePolished();
    qApp->setStyleSheet(before);
    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_startupMessages.filter("stylesheet", Qt::CaseInsensitive).isEmpty())
        << qPrintable(g_startupMessages.join("\n"));

    // Matches only unquoted paths that begin with a colon: url(:/icons/a.png) gives :/icons/a.png,
    // while a path on disk is passed over.
    const QRegularExpression url(R"(url\((:[^)]+)\))");
    int images = 0;
    for (auto it = url.globalMatch(sheet); it.hasNext(); ++images) {
        const QString path = it.next().captured(1);
        EXPECT_TRUE(QFile::exists(path)) << qPrintable(path);
    }
    // Without a lower bound, a pattern that matched nothing would let the loop above pass without
    // checking a single picture.
    EXPECT_GE(images, 15);
}

// Relative luminance as WCAG defines it, from 0 for black to 1 for white. Each channel is made
// linear before weighting, since stored sRGB values do not grow in step with light.
double luminance(QRgb c)
{
    auto lin = [](int v) {
        const double x = v / 255.0;
        return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
}

// The order of the colours does not matter. Equal colours give 1, and black on white gives 1.05 /
// 0.05 = 21, the highest ratio there is.
double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The tool's texts ask for Arial (the style sheet and the global font): the machine has it or a
// font of the same metrics, so captions take the room the pages give them, not a wider stand-in's.
TEST(AppResources, ArialIsDrawnWithArialsMetrics)
{
    // QFontInfo tells which font was really matched, while QFont would only repeat the name asked
    // for.
    const QFontInfo info(QFont(QStringLiteral("Arial")));
    EXPECT_TRUE(info.family() == QLatin1String("Arial") || info.family() == QLatin1String("Liberation Sans"))
        << info.family().toStdString();
}

// The page captions are drawn over light tab pictures: in every state the caption's strongest
// pixel must stand out from the picture as plain text does (WCAG's 4.5 for normal text).
TEST(AppResources, PageTabCaptionsReadClearlyOnTheirPictures)
{
    QFile qss(":/qss/Resource/JTDeviceTool.qss");
    ASSERT_TRUE(qss.open(QIODevice::ReadOnly));
    const QString before = qApp->styleSheet();
    qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
    struct State {
        const char* name;
        bool checked, enabled, hover;
    };
    for (const State st : {State{"normal", false, true, false}, State{"checked", true, true, false},
                           State{"disabled", false, false, false}, State{"hover", false, true, true}}) {
        QPushButton button("Upgrade");
        button.setObjectName("PageTabButton");
        button.setCheckable(true);
        button.setChecked(st.checked);
        button.setEnabled(st.enabled);
        // Stands in for a real pointer: the style takes its hover look from this attribute, so the
        // test does not depend on where the mouse is.
        button.setAttribute(Qt::WA_UnderMouse, st.hover);
        button.resize(96, 72);
        button.ensurePolished();
        // The fixed format leaves transparency out, so equal colours always fall under the same
        // key in the count below.
        const QImage img = button.grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(img.isNull());
        QHash<QRgb, int> counts;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                ++counts[img.pixel(x, y)];
        // The most frequent colour is taken as the picture behind the caption, because the letters
        // cover far less of the button than the picture does.
        QRgb background = 0;
        int most = 0;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > most) {
                most = it.value();
                background = it.key();
            }
        // Starts at 1, the lowest ratio possible. The strongest pixel is what counts, because
        // smoothed letter edges blend into the picture and would pull an average down.
        double best = 1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            best = std::max(best, contrast(it.key(), background));
        EXPECT_GE(best, 4.5) << st.name;
    }
    qApp->setStyleSheet(before);
}

// Reads the family name from the font data itself, so the expected names follow the resource
// files. A resource that cannot be opened gives an empty string, and the size of 12 has no effect
// on the name.
QString fontFamily(const char* resource)
{
    QFile f(resource);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QRawFont(f.readAll(), 12).familyName();
}

// Builds a font configuration while the process-wide settings carry the given edition.
IFontConfig fontsForEdition(int edition)
{
    WZAppSetting* setting = Singleton<WZAppSetting>::instance();
    const int saved = setting->edition;
    setting->edition = edition;
    // The settings hold the wanted edition only while this object is built. What the callers ask
    // of it later runs with the saved edition back in force.
    IFontConfig fonts;
    setting->edition = saved;
    return fonts;
}

TEST(IFontConfigTest, Edition57UsesTheOpenSansResourceFonts)
{
    const IFontConfig fonts = fontsForEdition(57);
    const QString regular = fontFamily(":/font/Resource/font/OpenSans-Regular.ttf");
    ASSERT_FALSE(regular.isEmpty());
    EXPECT_EQ(fonts.GetGlobalFont().family(), regular);
    EXPECT_EQ(fonts.GetGlobalFont().hintingPreference(), QFont::PreferNoHinting);
    EXPECT_EQ(fonts.GetGlobalFamily(QFont::Normal), regular);
    // Here 57 is a font weight, QFont::Medium in Qt 5, and not the edition of the same number.
    EXPECT_EQ(fonts.GetGlobalFamily(57), fontFamily(":/font/Resource/font/OpenSans-Medium.ttf"));
    EXPECT_EQ(fonts.GetGlobalFamily(QFont::Bold), fontFamily(":/font/Resource/font/OpenSans-Bold.ttf"));
}

TEST(IFontConfigTest, OtherEditionsUseArialForEveryWeight)
{
    const IFontConfig fonts = fontsForEdition(5);
    EXPECT_EQ(fonts.GetGlobalFont().family(), "Arial");
    EXPECT_EQ(fonts.GetGlobalFamily(QFont::Bold), "Arial");
    EXPECT_EQ(fonts.GetGlobalFamily(57), "Arial");
}

TEST(QtTranslationTest, EmptyNameInstallsNothingAndAFileInTheDirectoryLoads)
{
    QTemporaryDir dir;
    EXPECT_EQ(installQtTranslation(*qApp, dir.path(), QString()), nullptr);
    EXPECT_EQ(installQtTranslation(*qApp, dir.path(), "/qt_de.qm"), nullptr);  // not there
    const QString shipped = "/usr/share/qt5/translations/qt_de.qm";
    if (!QFile::exists(shipped))
        GTEST_SKIP() << "qttranslations5-l10n not installed";
    // In Qt 5 qt_de.qm mainly names the other catalogues as its dependencies, so they have to lie
    // beside it for the load to succeed.
    for (const char* qm : {"qt_de.qm", "qtbase_de.qm", "qtscript_de.qm", "qtmultimedia_de.qm", "qtxmlpatterns_de.qm"})
        ASSERT_TRUE(QFile::copy(QString("/usr/share/qt5/translations/") + qm, dir.filePath(qm))) << qm;
    QTranslator* t = installQtTranslation(*qApp, dir.path(), "/qt_de.qm");
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->isEmpty());
    EXPECT_EQ(t->language(), "de");
    // The application is shared by the tests, so the German texts are taken out again before the
    // translator is deleted.
    qApp->removeTranslator(t);
    delete t;
}

// Start-up logs nothing about the English Qt translation, which Qt does not need; a missing
// translation of another language is still reported.
TEST(QtTranslationTest, EnglishNeedsNoFileAndLogsNothing)
{
    // Static because a lambda used as a message handler cannot capture. It outlives the test, so
    // it is cleared first in case the test is repeated.
    static QStringList logged;
    logged.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { logged << m; });
    QTemporaryDir dir;
    EXPECT_EQ(installQtTranslation(*qApp, dir.path(), "/qt_en.qm"), nullptr);
    // This copy keeps the English part apart: the list goes on growing, and the single message
    // expected at the end must come from the German request.
    const QStringList english = logged;
    EXPECT_EQ(installQtTranslation(*qApp, dir.path(), "/qt_de.qm"), nullptr);
    qInstallMessageHandler(previous);
    EXPECT_TRUE(english.isEmpty()) << qPrintable(english.join('\n'));
    EXPECT_EQ(logged.size(), 1);
}

// Runs the limit change in a child so the test process keeps its own limits.
struct LimitResult {
    // Plain data, so the child can send it through the pipe as raw bytes. The flag is what the
    // tested call returned; the limits are read back from the system afterwards.
    bool ok;
    rlim_t soft, hard;
};

LimitResult setLimitInChild(rlim_t hardBefore)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {false, 0, 0};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        struct rlimit rl {};
        getrlimit(RLIMIT_NOFILE, &rl);
        // An unprivileged process cannot raise a hard limit again once it is lowered, which is why
        // this happens in a child.
        rl.rlim_max = hardBefore;
        // setrlimit() refuses a soft limit above the hard one, so both come down together.
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_cur, hardBefore);
        setrlimit(RLIMIT_NOFILE, &rl);
        LimitResult r{setFileDescriptorLimit(4096), 0, 0};
        getrlimit(RLIMIT_NOFILE, &rl);
        r.soft = rl.rlim_cur;
        r.hard = rl.rlim_max;
        (void)!write(fds[1], &r, sizeof r);
        // Leaves without exit handlers or flushing buffers copied from the parent, which would
        // otherwise run or be printed twice.
        _exit(0);
    }
    // With the parent's write end open, the read below would wait forever if the child died before
    // writing; closed, it sees the end of the pipe.
    close(fds[1]);
    LimitResult r{false, 0, 0};
    const bool got = read(fds[0], &r, sizeof r) == sizeof r;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return got ? r : LimitResult{false, 0, 0};
}

TEST(FileDescriptorLimitTest, RaisesALowHardLimitAndKeepsAHighOne)
{
    struct rlimit now {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    // The child can only lower its hard limit to 8192, so this half needs a higher one to start
    // from and is left out elsewhere.
    if (now.rlim_max > 8192) {
        const LimitResult high = setLimitInChild(8192);
        EXPECT_TRUE(high.ok);
        EXPECT_EQ(high.soft, 4096u);
        EXPECT_EQ(high.hard, 8192u);
    }
    const LimitResult low = setLimitInChild(1024);
    // Only an honest refusal is skipped: the call said no and the hard limit is still 1024.
    // Claiming success without raising it fails the checks below.
    if (!low.ok && low.hard == 1024)
        GTEST_SKIP() << "raising the hard limit needs CAP_SYS_RESOURCE";
    EXPECT_TRUE(low.ok);
    EXPECT_EQ(low.soft, 4096u);
    EXPECT_EQ(low.hard, 4096u);
}

}  // namespace
