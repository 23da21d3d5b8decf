/*
 * Tests the XML text catalogue, where a text's number is its position among the string elements of
 * a file. Most tests write a small file into a temporary directory, load it with ReadXml and read
 * texts back by number. Two others drive the process-wide catalogue, which must be set up by
 * InitXmlLanguage before reloads and torn down by UnInitXmlLanguage so that no texts leak into the
 * next test. The last test walks the shipped language files and compares their positions with
 * their id attributes.
 */
#include "bounded_wait.h"
#include "CXmlLanguage.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QMap>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class XmlLanguageTest : public ::testing::Test {
protected:
    // Returns the full path so that the call can stand directly as the ReadXml argument.
    QString file(const QString& name, const QByteArray& xml)
    {
        const QString path = dir.filePath(name);
        writeFile(path, xml);
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(XmlLanguageTest, TextNIsTheNPlusFirstStringElement)
{
    CXmlLanguage lang;
    ASSERT_TRUE(lang.ReadXml(file("abc.xml", languageXml({"A", "B", "C"}))));
    EXPECT_EQ(lang.count(), 3);
    EXPECT_EQ(lang.LoadStringFromID(0), "A");
    EXPECT_EQ(lang.LoadStringFromID(2), "C");
    EXPECT_TRUE(lang.LoadStringFromID(3).isEmpty());
    EXPECT_TRUE(lang.LoadStringFromID(-1).isEmpty());
}

TEST_F(XmlLanguageTest, NestedStringsCountInDocumentOrderAndOtherElementsAreSkipped)
{
    CXmlLanguage lang;
    // Positions run zero, one, two, three. The id of 7 has no influence, nesting depth does not
    // matter, and the capitalised String element is not counted because names are matched by case.
    lang.ReadXml(file("nested.xml", "<?xml version=\"1.0\"?><root><string>zero</string><group a=\"1\">"
                                    "<other>x</other><string id=\"7\">one</string><deep><string>two</string>"
                                    "</deep></group><String>not me</String><string>three &amp; more</string></root>"));
    ASSERT_EQ(lang.count(), 4);
    EXPECT_EQ(lang.LoadStringFromID(1), "one");
    EXPECT_EQ(lang.LoadStringFromID(2), "two");
    EXPECT_EQ(lang.LoadStringFromID(3), "three & more");
}

TEST_F(XmlLanguageTest, MalformedFileKeepsTheTextsReadBeforeTheError)
{
    CXmlLanguage lang;
    // The XML itself is well formed. The child element inside the second string is what ends the
    // reading, so neither the partial b nor the later c is stored.
    lang.ReadXml(file("bad.xml", "<root><string>a</string><string>b<b>bold</b></string><string>c</string></root>"));
    EXPECT_EQ(lang.count(), 1);
    EXPECT_EQ(lang.LoadStringFromID(0), "a");
}

TEST_F(XmlLanguageTest, ReloadFromMissingFileKeepsAndFromShorterFileDropsTexts)
{
    CXmlLanguage lang;
    lang.ReadXml(file("long.xml", languageXml({"A", "B", "C"})));
    EXPECT_FALSE(lang.ReadXml(dir.filePath("missing.xml")));
    EXPECT_EQ(lang.LoadStringFromID(2), "C");
    // A successful load replaces the whole list instead of overwriting its first entries, so text
    // 1 is gone afterwards.
    lang.ReadXml(file("short.xml", languageXml({"X"})));
    EXPECT_EQ(lang.LoadStringFromID(0), "X");
    EXPECT_TRUE(lang.LoadStringFromID(1).isEmpty());
}

TEST_F(XmlLanguageTest, ProcessWideCatalogueLivesFromInitToUnInit)
{
    EXPECT_TRUE(LoadStringFromID(0).isEmpty());
    InitXmlLanguage(dir.filePath("missing.xml"));
    EXPECT_TRUE(LoadStringFromID(0).isEmpty());
    ReloadXmlLanguage(file("one.xml", languageXml({"one"})));
    EXPECT_EQ(LoadStringFromID(0), "one");
    UnInitXmlLanguage();
    EXPECT_TRUE(LoadStringFromID(0).isEmpty());
}

TEST_F(XmlLanguageTest, ReloadWhileOtherThreadsReadNeverShowsAHalfList)
{
    constexpr int kTexts = 200;
    QStringList a, b;
    for (int i = 0; i < kTexts; ++i) {
        a << QString("a%1").arg(i);
        b << QString("b%1").arg(i);
    }
    const QString pathA = file("a.xml", languageXml(a));
    const QString pathB = file("b.xml", languageXml(b));
    // The catalogue has to be filled before the readers start, because an empty text counts as
    // bad.
    InitXmlLanguage(pathA);

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<testwait::bounded_thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            int id = r;
            while (!done.load()) {
                const QString t = LoadStringFromID(id);
                const QString n = QString::number(id);
                if (t != "a" + n && t != "b" + n)
                    ++bad;
                // 7 and 200 share no factor, so each reader can reach every id; 199, for example,
                // is followed by 206 % 200 = 6.
                id = (id + 7) % kTexts;
            }
        });
    }
    for (int i = 0; i < 40; ++i)
        ReloadXmlLanguage(i % 2 ? pathA : pathB);
    done = true;
    // Join before UnInitXmlLanguage, or a reader still running would get empty texts and count
    // them as bad.
    for (auto& t : readers)
        t.join();
    UnInitXmlLanguage();
    EXPECT_EQ(bad.load(), 0);
}

// The shipped language files: the id attributes document each position, so a line lost or
// doubled in a merge shows up here.
TEST(ShippedLanguageFiles, EveryPositionMatchesItsIdAndBothFilesAlign)
{
    QMap<QString, int> counts;
    for (const char* name : {"ENU.xml", "GER.xml"}) {
        const QString path = QString(JT_APP_SOURCE_DIR) + "/Language/" + name;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << qPrintable(path);
        QXmlStreamReader reader(&f);
        int position = 0;
        while (!reader.atEnd()) {
            reader.readNext();
            if (reader.isStartElement() && reader.name() == QLatin1String("string")) {
                // If the element with id 5 were lost, id 6 would sit at position 5, and this check
                // would fail from there to the end of the file.
                EXPECT_EQ(reader.attributes().value("id").toInt(), position) << name;
                ++position;
            }
        }
        EXPECT_FALSE(reader.hasError()) << name << qPrintable(reader.errorString());
        counts[name] = position;

        CXmlLanguage lang;
        lang.ReadXml(path);
        for (int id : {0, 89, 90})
            EXPECT_FALSE(lang.LoadStringFromID(id).isEmpty()) << name << " text " << id;
    }
    EXPECT_EQ(counts["ENU.xml"], counts["GER.xml"]);
}

}  // namespace
