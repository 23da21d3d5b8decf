// Runtime files in a temporary application directory: config.xml of one edition and two
// language files whose texts name their number ("E12" in ENU.xml, "G12" in GER.xml).
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include "CXmlLanguage.h"
#include "Singleton.h"
#include "WZAppSetting.h"

// Defined in MainWindowTestMain.cpp: true when the program ran as root and got its own network
// namespace. The attempt is made during static initialisation, before any test runs.
bool networkIsolated();

// The numbered catalogues hold the texts 0 to 399; a test that expects a higher number has to
// raise this.
constexpr int kCatalogueSize = 400;

// The text expected for number n while the numbered files are loaded. The letters must match the
// prefixes that loadEdition() passes to numberedLanguage().
inline QString enu(int n) { return QStringLiteral("E%1").arg(n); }
inline QString ger(int n) { return QStringLiteral("G%1").arg(n); }

inline void writeText(const QString& path, const QByteArray& bytes)
{
    // The Language folder does not exist in a fresh temporary directory, so the parent path is
    // made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failed ASSERT leaves only this helper; the caller goes on, with the failure recorded.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    f.write(bytes);
}

// A file that cannot be opened gives an empty array, the same as an empty file.
inline QByteArray readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QByteArray numberedLanguage(char prefix)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Language>\n";
    // The entries carry no number of their own: position i in the file is text i, so the loop must
    // start at 0 and leave no gap.
    for (int i = 0; i < kCatalogueSize; ++i)
        xml += "  <string>" + QByteArray(1, prefix) + QByteArray::number(i) + "</string>\n";
    return xml + "</Language>\n";
}

// gtest builds a new fixture for each test, so `dir_` and `shippedLanguages_` start fresh. The
// settings object is shared by the whole process, which is why applyConfig() resets it by hand.
class AppFixture : public ::testing::Test {
protected:
    // Loads config.xml of the edition with the language entries ENU.xml and GER.xml.
    void loadEdition(int edition, int cursel = 0, int curpro = 0)
    {
        ASSERT_TRUE(dir_.isValid());
        // Both branches write the same two file names, so the config.xml below fits either set.
        if (shippedLanguages_) {
            for (const char* name : {"ENU.xml", "GER.xml"})
                writeText(dir_.filePath(QStringLiteral("Language/") + name),
                          readText(QStringLiteral(JT_APP_SOURCE_DIR "/Language/") + name));
        } else {
            writeText(dir_.filePath("Language/ENU.xml"), numberedLanguage('E'));
            writeText(dir_.filePath("Language/GER.xml"), numberedLanguage('G'));
        }
        writeText(dir_.filePath("config.xml"),
                  QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>\n"
                                 "  <Company>%1</Company>\n  <Version>V9.8</Version>\n"
                                 "  <Languages cursel=\"%2\">\n    <Language name=\"ENU.xml\"/>\n"
                                 "    <Language name=\"GER.xml\"/>\n  </Languages>\n"
                                 "  <Protocol curpro=\"%3\"/>\n</Config>\n")
                      .arg(edition)
                      .arg(cursel)
                      .arg(curpro)
                      .toUtf8());
        applyConfig();
    }

#ifdef JT_APP_SOURCE_DIR
    // The shipped config.xml with `edition` in place of its own, beside the shipped texts.
    void loadShippedConfig(int edition)
    {
        ASSERT_TRUE(dir_.isValid());
        shippedLanguages_ = true;
        QByteArray config = readText(QStringLiteral(JT_APP_SOURCE_DIR "/config.xml"));
        const int at = config.indexOf("<Company>");
        const int end = config.indexOf("</Company>");
        ASSERT_TRUE(at >= 0 && end > at);
        // The replaced span runs from the opening Company tag up to, but not including, the
        // closing one. The new bytes therefore bring the opening tag along and the closing tag
        // stays in place.
        config.replace(at, end - at, "<Company>" + QByteArray::number(edition));
        for (const char* name : {"ENU.xml", "GER.xml"})
            writeText(dir_.filePath(QStringLiteral("Language/") + name),
                      readText(QStringLiteral(JT_APP_SOURCE_DIR "/Language/") + name));
        writeText(dir_.filePath("config.xml"), config);
        applyConfig();
    }
#endif

    // The settings object starts afresh from the config.xml of the temporary directory.
    void applyConfig()
    {
        WZAppSetting* s = Singleton<WZAppSetting>::instance();
        // Emptied first, so that no language or protocol of an earlier test is left beside those
        // of this config.xml.
        s->offeredLanguages.clear();
        s->languageIds.clear();
        s->languageFiles.clear();
        s->protocols.clear();
        s->currentLanguage = 0;
        s->currentProtocol = 0;
        s->protocolForSearch = 0;
        s->LockTerminateStatu();
        s->SetToolBarFrameTerminate(false);
        s->UnlockTerminateStatu();
        // The order matters: the directory tells LoadConfig() where config.xml is, and the
        // language is set up from what was loaded.
        s->SetAppDirectory(dir_.path());
        s->LoadConfig();
        s->InitLanguage();
    }

    // Editions whose language rows name files other than ENU.xml and GER.xml still get the
    // numbered ENU texts.
    void forceEdition(int edition)
    {
        loadEdition(5);
        // Changes only the settings in memory; config.xml still says 5, so applying it again would
        // undo this.
        setting()->edition = edition;
    }

    // The settings outlive the fixture and its directory, so their timer is stopped here, before
    // `dir_` is deleted. A derived fixture with a TearDown() of its own has to call this one.
    void TearDown() override
    {
        setting()->StopTimer();
        UnInitXmlLanguage();
    }

    static WZAppSetting* setting() { return Singleton<WZAppSetting>::instance(); }
    QString configText() const { return QString::fromUtf8(readText(dir_.filePath("config.xml"))); }

    QTemporaryDir dir_;
    bool shippedLanguages_ = false;  // the project's own ENU.xml and GER.xml
};

// A widget counts as visible only when its ancestors are shown too, so a root that was not shown
// gives an empty list.
template <typename T>
QList<T*> visibleChildren(QWidget* root)
{
    QList<T*> out;
    for (T* w : root->findChildren<T*>())
        if (w->isVisible())
            out.append(w);
    return out;
}
