/*
 * Runs WZAppSetting against real files in a temporary folder and checks how it loads config.xml
 * and the language files, applies the edition tables, writes a changed language or protocol back,
 * posts events to registered objects and drives the refresh timer. A test sets the application
 * directory, writes its document and calls LoadConfig, followed by InitLanguage where catalogue
 * texts matter; ReloadLanguage and SwitchProtocol then trigger the saves. Two kinds of position
 * must be kept apart: cursel counts the language entries in the file, while currentLanguage counts
 * the languages the edition offers. The save tests compare whole files byte for byte, since a save
 * may change only the values of cursel and curpro and must leave a document it cannot keep intact
 * as it was.
 */
#include "CXmlLanguage.h"
#include "FifoTrap.h"
#include "TestFiles.h"
#include "WZAppSetting.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QTimer>

#include <memory>
#include <string>

namespace {

// Builds a small settings document. A null cursel leaves the attribute out and a null curpro
// leaves out the whole Protocol element, whereas an empty but non-null value would still be
// written as an empty attribute. extra is inserted as it stands just before the closing tag, so it
// has to be well-formed XML itself.
QByteArray configXml(int edition, const QStringList& files, const QByteArray& cursel, const QByteArray& curpro,
                     const QByteArray& extra = QByteArray())
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>\n  <Company>"
        + QByteArray::number(edition) + "</Company>\n  <Version>V2.3</Version>\n";
    if (!cursel.isNull())
        xml += "  <Languages cursel=\"" + cursel + "\">\n";
    else
        xml += "  <Languages>\n";
    for (const QString& f : files)
        xml += "    <Language name=\"" + f.toUtf8() + "\"/>\n";
    xml += "  </Languages>\n";
    if (!curpro.isNull())
        xml += "  <Protocol curpro=\"" + curpro + "\"/>\n";
    return xml + extra + "</Config>\n";
}

// Each test gets its own folder and its own setting object, so nothing saved by one test can be
// read by another.
class SettingTest : public ::testing::Test {
protected:
    void SetUp() override { setting->SetAppDirectory(dir.path()); }
    // The catalogue behind LoadStringFromID belongs to no setting object, so it has to be unloaded
    // here or the next test could still read this test's texts.
    void TearDown() override { UnInitXmlLanguage(); }

    void writeConfig(const QByteArray& xml) { writeFile(configPath(), xml); }
    QString configPath() const { return dir.filePath("config.xml"); }
    // The first text in the list is the one LoadStringFromID(0) returns once InitLanguage has
    // loaded the file.
    void writeLanguage(const QString& name, const QStringList& texts)
    {
        writeFile(dir.filePath("Language/" + name), languageXml(texts));
    }

    // Declared before the setting and therefore destroyed after it, so the folder exists for as
    // long as the setting does.
    QTemporaryDir dir;
    std::unique_ptr<WZAppSetting> setting = std::make_unique<WZAppSetting>();
};

// files, cursel and curpro are the input, the rest is expected. offered holds positions in files,
// with -1 for a language the edition offers but the file does not list. currentLanguage is a
// position in offered. In the row for edition 13, cursel 0 means ENU.xml; offered is {1, 0}, so
// ENU.xml stands second and currentLanguage becomes 1.
struct EditionCase {
    int edition;
    QStringList files;
    QByteArray cursel;
    QByteArray curpro;
    QVector<int> offered;
    int currentLanguage;
    QVector<int> protocols;
    int currentProtocol;
    int protocolForSearch;
    QString qm;
};

class EditionTableTest : public SettingTest, public ::testing::WithParamInterface<EditionCase> {};

TEST_P(EditionTableTest, LoadConfigAppliesTheEditionTables)
{
    const EditionCase& c = GetParam();
    writeConfig(configXml(c.edition, c.files, c.cursel, c.curpro));
    setting->LoadConfig();
    EXPECT_EQ(setting->edition, c.edition);
    EXPECT_EQ(setting->version, "V2.3");
    EXPECT_EQ(setting->offeredLanguages, c.offered);
    // The current language and both protocol values are atomics and are read with load(); the
    // lists are plain members.
    EXPECT_EQ(setting->currentLanguage.load(), c.currentLanguage);
    EXPECT_EQ(setting->protocols, c.protocols);
    EXPECT_EQ(setting->currentProtocol.load(), c.currentProtocol);
    EXPECT_EQ(setting->protocolForSearch.load(), c.protocolForSearch);
    EXPECT_EQ(setting->qmFileName, c.qm);
}

// The rows cover the fall-backs. Edition 2 gets cursel 7 with two files and ends at position 0. In
// edition 6 a missing curpro gives protocol 1, but the unreadable value x gives 0. Edition 47 has
// protocol 0 alone, so a stored 1 becomes 0, and edition 20 has only 1, so a stored 0 becomes 1.
// Edition 99 finds no offered language in the file and falls back to the English Qt texts.
// protocolForSearch need not equal currentProtocol: in edition 2 they are 0 and 1, in edition 42
// both are 1.
INSTANTIATE_TEST_SUITE_P(
    Editions, EditionTableTest,
    ::testing::Values(
        EditionCase{0, {"ENU.xml", "CHS.xml"}, "1", "0", {0, 1}, 1, {0, 1}, 0, 0, "/qt_zh_CN.qm"},
        EditionCase{13, {"ENU.xml", "CHS.xml"}, "0", "0", {1, 0}, 1, {0, 1}, 0, 0, "/qt_en.qm"},
        EditionCase{20, {"ENU.xml"}, "0", "0", {0, -1}, 0, {1}, 1, 0, "/qt_en.qm"},
        EditionCase{42, {"ENU.xml", "GER.xml"}, "1", "1", {0, 1}, 1, {0, 1}, 1, 1, "/qt_de.qm"},
        EditionCase{47, {"ENU.xml"}, "0", "1", {0, -1}, 0, {0}, 0, 0, "/qt_en.qm"},
        EditionCase{6, {"ENU.xml"}, QByteArray(), QByteArray(), {0, -1}, 0, {0, 1}, 1, 0, "/qt_en.qm"},
        EditionCase{6, {"ENU.xml"}, "0", "x", {0, -1}, 0, {0, 1}, 0, 0, "/qt_en.qm"},
        EditionCase{2, {"ENU.xml", "GER.xml"}, "7", "1", {1}, 0, {0, 1}, 1, 0, "/qt_de.qm"},
        EditionCase{1, {"CHT.xml"}, "0", "0", {0}, 0, {0, 1}, 0, 0, "/qt_zh_TW.qm"},
        EditionCase{99, {"CHS.xml"}, "0", "0", {-1}, 0, {0, 1}, 0, 0, "/qt_en.qm"}),
    [](const ::testing::TestParamInfo<EditionCase>& info) {
        // The index keeps the names unique, because edition 6 has two rows.
        return "Edition" + std::to_string(info.param.edition) + "_" + std::to_string(info.index);
    });

TEST_F(SettingTest, LanguageEntriesMapToTheirCatalogueTexts)
{
    writeConfig(configXml(0, {"ENU.xml", "GER.xml", "CHT.xml", "CHS.xml", "RUS_A1.xml", "FRENCH_B.xml", "XYZ.xml"},
                          "0", "0"));
    setting->LoadConfig();
    // There is one id for each file entry, including those edition 0 does not offer. The unknown
    // XYZ.xml gets 89, the same id as ENU.xml.
    EXPECT_EQ(setting->languageIds, (QVector<int>{89, 90, 92, 93, 91, 286, 89}));
    EXPECT_EQ(WZAppSetting::QtTranslationFile("RUS_A1.xml"), "/qt_ru.qm");
    // A name without a translation of its own falls back to the English file instead of an empty
    // name.
    EXPECT_EQ(WZAppSetting::QtTranslationFile("TUR_A1.xml"), "/qt_en.qm");
}

TEST_F(SettingTest, MissingConfigLeavesTheDefaults)
{
    setting->LoadConfig();
    EXPECT_EQ(setting->edition, 0);
    EXPECT_TRUE(setting->offeredLanguages.isEmpty());
    EXPECT_TRUE(setting->protocols.isEmpty());
    EXPECT_TRUE(setting->qmFileName.isEmpty());
    EXPECT_EQ(setting->defaultPassword, "vurno");
    // With no languages loaded there is no file to open; the call has to return and leave lookups
    // giving empty strings.
    setting->InitLanguage();
    EXPECT_TRUE(LoadStringFromID(0).isEmpty());
}

TEST_F(SettingTest, InitLanguageLoadsTheCurrentFileFromLanguageFolder)
{
    // cursel 1 selects CHS.xml. Both files exist with different texts, so the result shows which
    // one was read.
    writeConfig(configXml(0, {"ENU.xml", "CHS.xml"}, "1", "0"));
    writeLanguage("ENU.xml", {"english"});
    writeLanguage("CHS.xml", {"chinese"});
    setting->LoadConfig();
    setting->InitLanguage();
    EXPECT_EQ(LoadStringFromID(0), "chinese");
}

TEST_F(SettingTest, LanguageNamesWithPathPartsAreRefused)
{
    writeConfig(configXml(0, {"../ENU.xml", "CHS.xml", "ENU.xml"}, "0", "0"));
    // Puts a real file where the refused name points, so an empty result comes from the name check
    // and not from a missing file.
    writeFile(dir.filePath("ENU.xml"), languageXml({"outside"}));
    setting->LoadConfig();
    // The refused entry stays as an empty slot instead of being removed. Removing it would shift
    // the later entries, and cursel counts positions in this list: ENU.xml must remain at 2 and
    // CHS.xml at 1, as the offered list below expects.
    EXPECT_EQ(setting->languageFiles, (QList<QString>{QString(), "CHS.xml", "ENU.xml"}));
    EXPECT_EQ(setting->offeredLanguages, (QVector<int>{2, 1}));
    EXPECT_TRUE(setting->LanguageFilePath("../ENU.xml").isEmpty());
    // A backslash is refused as well, although it is no path separator on Linux.
    EXPECT_TRUE(setting->LanguageFilePath("a\\b.xml").isEmpty());
    EXPECT_TRUE(setting->LanguageFilePath("").isEmpty());
    // A plain name gets its path whether or not the file exists; no GER.xml has been written here.
    EXPECT_EQ(setting->LanguageFilePath("GER.xml"), dir.filePath("Language/GER.xml"));
}

TEST_F(SettingTest, DefaultPasswordsComeFromTheFileElsePerEdition)
{
    struct Case {
        int edition;
        QByteArray extra;
        QString user, password, alternate;
    };
    // Rows with empty extra check the built-in values of the edition. The last two show that the
    // file wins, one value at a time: giving an alternate password in edition 33 leaves its user
    // and main password at their defaults.
    const Case cases[] = {
        {0, "", "admin", "vurno", ""},
        {4, "", "admin", "90817263", ""},
        {8, "", "admin", "629471", ""},
        {40, "", "admin", "6029418k", ""},
        {33, "", "admin", "vurno", "1234"},
        {4, "<DefaultPassword>s3cret</DefaultPassword><DefaultUser>root</DefaultUser>", "root", "s3cret", ""},
        {33, "<AlternatePassword>4321</AlternatePassword>", "admin", "vurno", "4321"},
    };
    for (const Case& c : cases) {
        // A fresh object for each row, so a value loaded for one edition cannot pass for the
        // default of the next.
        WZAppSetting s;
        s.SetAppDirectory(dir.path());
        writeConfig(configXml(c.edition, {"ENU.xml"}, "0", "0", c.extra));
        s.LoadConfig();
        EXPECT_EQ(s.defaultUser, c.user) << c.edition;
        EXPECT_EQ(s.defaultPassword, c.password) << c.edition;
        EXPECT_EQ(s.alternatePassword, c.alternate) << c.edition;
    }
}

// Eleven language entries; edition 0 offers ENU.xml (position 9) and CHS.xml (position 10).
QByteArray elevenEntryConfig()
{
    // Nine filler names push the two offered languages to positions 9 and 10, so that switching
    // between them changes the number of digits in cursel.
    QStringList files;
    for (int i = 0; i < 9; ++i)
        files << QString("X%1.xml").arg(i);
    files << "ENU.xml" << "CHS.xml";
    return configXml(0, files, "9", "0");
}

TEST_F(SettingTest, SaveRewritesOnlyTheTwoValues)
{
    const QByteArray original = elevenEntryConfig();
    writeConfig(original);
    writeLanguage("ENU.xml", {"english"});
    writeLanguage("CHS.xml", {"chinese"});
    setting->LoadConfig();
    setting->InitLanguage();
    // The saved 9 is the entry position of ENU.xml, which is the first offered language and so
    // position 0 here.
    ASSERT_EQ(setting->currentLanguage.load(), 0);

    // Takes the position among the offered languages, while the file receives the entry position:
    // offered position 1 is CHS.xml, entry 10.
    setting->ReloadLanguage(1);
    EXPECT_EQ(LoadStringFromID(0), "chinese");
    QByteArray expected = original;
    expected.replace("cursel=\"9\"", "cursel=\"10\"");
    const QByteArray saved = readFile(configPath());
    EXPECT_EQ(saved, expected);
    // Going from 9 to 10 makes the file one byte longer, so the save cannot overwrite the value in
    // place; everything behind it has to move.
    EXPECT_EQ(saved.size(), original.size() + 1);

    // The way back shortens the value again. A save that did not also shorten the file would leave
    // a stray byte at the end.
    setting->ReloadLanguage(0);
    EXPECT_EQ(readFile(configPath()), original);

    setting->SwitchProtocol(1);
    expected = original;
    expected.replace("curpro=\"0\"", "curpro=\"1\"");
    EXPECT_EQ(readFile(configPath()), expected);
    // A fresh load sees what was saved.
    WZAppSetting again;
    // Reads through a second object, which shares only the folder, so the value can come from
    // nowhere but the file.
    again.SetAppDirectory(dir.path());
    again.LoadConfig();
    EXPECT_EQ(again.currentProtocol.load(), 1);
}

TEST_F(SettingTest, SaveWritesTheAttributesNotTheWordsInAComment)
{
    // The comment holds both words followed by quoted text, which a plain text search would hit
    // first. The elements are called L, x and P, so neither loading nor saving may depend on the
    // element names of the usual layout.
    const QByteArray original = "<?xml version=\"1.0\"?>\n<!-- cursel \"note\" curpro \"x\" -->\n<C><Company>0</Company>"
                                "<L cursel=\"0\"><x name=\"ENU.xml\"/><x name=\"CHS.xml\"/></L><P curpro=\"0\"/></C>\n";
    writeConfig(original);
    setting->LoadConfig();
    setting->ReloadLanguage(1);
    setting->SwitchProtocol(1);
    QByteArray expected = original;
    expected.replace("cursel=\"0\"", "cursel=\"1\"").replace("curpro=\"0\"", "curpro=\"1\"");
    EXPECT_EQ(readFile(configPath()), expected);
}

// The shipped settings file, its comment included: a choice saved is the choice loaded next time,
// and every other byte stays.
TEST_F(SettingTest, ShippedConfigKeepsBothChoicesAcrossARestart)
{
    // Uses the settings file from the source folder, not a made-up one, so an edit to that file is
    // tested as well. The three assertions pin the exact spellings the replacements below look
    // for.
    const QByteArray shipped = readFile(QStringLiteral(JT_APP_SOURCE_DIR "/config.xml"));
    ASSERT_TRUE(shipped.contains("<!--"));
    ASSERT_TRUE(shipped.contains("<Languages cursel=\"0\">"));
    ASSERT_TRUE(shipped.contains("<Protocol curpro=\"0\"/>"));
    writeConfig(shipped);
    writeLanguage("ENU.xml", {"english"});
    writeLanguage("GER.xml", {"deutsch"});
    setting->LoadConfig();
    setting->InitLanguage();
    // Position and entry number are the same in this file, so offered position 1 is saved as
    // cursel 1.
    ASSERT_EQ(setting->offeredLanguages, (QVector<int>{0, 1}));

    setting->ReloadLanguage(1);
    setting->SwitchProtocol(1);
    QByteArray expected = shipped;
    expected.replace("<Languages cursel=\"0\">", "<Languages cursel=\"1\">")
        .replace("<Protocol curpro=\"0\"/>", "<Protocol curpro=\"1\"/>");
    EXPECT_EQ(readFile(configPath()), expected);

    // Stands for the next start of the tool: a new object with the same folder. The language and
    // protocol must be the new ones, while edition, user and file list must match what the first
    // object loaded.
    WZAppSetting restarted;
    restarted.SetAppDirectory(dir.path());
    restarted.LoadConfig();
    EXPECT_EQ(restarted.currentLanguage.load(), 1);
    EXPECT_EQ(restarted.CurrentLanguageFile(), "GER.xml");
    EXPECT_EQ(restarted.currentProtocol.load(), 1);
    EXPECT_EQ(restarted.edition, setting->edition);
    EXPECT_EQ(restarted.defaultUser, setting->defaultUser);
    EXPECT_EQ(restarted.languageFiles, setting->languageFiles);

    // Back to the first choices: the shipped file again, byte for byte.
    setting->ReloadLanguage(0);
    // Both choices are back at their first values, so any byte the two rounds of saving had
    // altered elsewhere would show up here.
    setting->SwitchProtocol(0);
    EXPECT_EQ(readFile(configPath()), shipped);
}

TEST_F(SettingTest, SaveLeavesAFileThatIsNoXmlDocument)
{
    // The closing tag of C is missing, so an XML reader ends with an error even though both
    // language entries come before that point.
    const QByteArray original = "<C><Company>0</Company><L cursel=\"0\"><x name=\"ENU.xml\"/><x name=\"CHS.xml\"/></L>";
    writeConfig(original);
    setting->LoadConfig();
    setting->ReloadLanguage(1);
    EXPECT_EQ(readFile(configPath()), original);
}

TEST_F(SettingTest, SaveWithoutAttributesOrQuotesWritesNothingElse)
{
    // A well-formed document with no cursel or curpro attribute, only the word curpro as text. The
    // save must not add the attributes and must not take the word for one.
    const QByteArray original = "<C><Company>0</Company><x name=\"ENU.xml\"/><x name=\"CHS.xml\"/>curpro</C>";
    writeConfig(original);
    setting->LoadConfig();
    setting->ReloadLanguage(1);
    setting->SwitchProtocol(1);
    EXPECT_EQ(readFile(configPath()), original);
}

TEST_F(SettingTest, SaveLeavesAFileItCannotReadWhole)
{
    // Sparse: past what one read can return, so a rewrite would lose the whole file.
    constexpr qint64 kHuge = qint64(3) << 30;
    // Starts from a valid document, so that the size alone is what stands in the way of saving.
    writeConfig(configXml(0, {"ENU.xml", "CHS.xml"}, "0", "0"));
    {
        QFile f(configPath());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Extends the file to 3221225472 bytes, more than the 2147483647 a signed 32-bit length
        // can hold. The enclosing block closes the file before the load opens it.
        ASSERT_TRUE(f.resize(kHuge));
    }
    setting->LoadConfig();
    setting->SwitchProtocol(1);
    // A rewrite from an incomplete read would show here as a smaller file.
    EXPECT_EQ(QFileInfo(configPath()).size(), kHuge);
}

// Documents the settings load stops reading with an error, and one whose bytes do not go back
// through its encoding. The tool never rewrites one: what it would write is not what the user's
// file holds.
TEST_F(SettingTest, SaveNeverRewritesAFileTheLoadRefusedOrItCannotKeep)
{
    // Leaves Config open on purpose: each case adds its own ending, and the languages and protocol
    // stand before the spot that breaks the document.
    const QByteArray head = "<Config>\n  <Company>0</Company>\n  <Languages cursel=\"0\">\n"
                            "    <Language name=\"ENU.xml\"/>\n    <Language name=\"CHS.xml\"/>\n  </Languages>\n"
                            "  <Protocol curpro=\"0\"/>\n";
    const QByteArray utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    struct Case {
        const char* name;
        QByteArray document;
    };
    // In UTF-8, byte E9 starts a three-byte character, so it is invalid in front of a tag; without
    // a declaration XML is read as UTF-8, so the second case fails the same way. Byte C3 starts a
    // two-byte character and here nothing follows it. The other cases break XML rules: a second
    // root element, an ampersand that starts no reference, and an encoding name no codec knows.
    const Case cases[] = {
        {"a Latin-1 byte in a UTF-8 file", utf8 + head + "  <DefaultPassword>caf\xE9</DefaultPassword>\n</Config>\n"},
        {"a Latin-1 byte without a declaration", head + "  <DefaultPassword>\xE9t\xE9</DefaultPassword>\n</Config>\n"},
        {"half a UTF-8 character after the document", utf8 + head + "</Config>\xC3"},
        {"content after the document", utf8 + head + "</Config>\n<Config/>\n"},
        {"a bare ampersand", utf8 + head + "  <DefaultPassword>a&b</DefaultPassword>\n</Config>\n"},
        {"an unknown encoding", "<?xml version=\"1.0\" encoding=\"x-none\"?>\n" + head + "</Config>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig(c.document);
        WZAppSetting s;
        s.SetAppDirectory(dir.path());
        s.LoadConfig();
        s.ReloadLanguage(1);
        s.SwitchProtocol(1);
        // Only the file is left alone: the choice still takes effect for the running program.
        EXPECT_EQ(s.currentProtocol.load(), 1);
        EXPECT_TRUE(readFile(configPath()) == c.document) << readFile(configPath()).toStdString();
    }
}

namespace {

// Encodes text as little-endian UTF-16 with its byte-order mark. The mark is added by hand, and
// IgnoreHeader keeps the codec from writing one of its own. The text "0" becomes the bytes FF FE
// 30 00; callers that need a fragment for the middle of a document cut the first two off with
// mid(2).
QByteArray inUtf16(const QByteArray& utf8Text)
{
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const QString text = QString::fromUtf8(utf8Text);
    return QByteArray("\xFF\xFE") + QTextCodec::codecForName("UTF-16LE")->fromUnicode(text.constData(), text.size(), &state);
}

}  // namespace

// Documents the load reads whole, written in the ways editors write: the choices are saved, and
// the file differs from the one before in those values only. Saving the first choices again
// gives the very same bytes.
TEST_F(SettingTest, SaveChangesNothingOfAnAcceptedFileButTheTwoValues)
{
    // @L@ and @P@ stand for the saved language and protocol.
    const QByteArray body = "<Config>\r\n\t<Company>0</Company>\r\n"
                            "\t<!-- cursel=\"7\" curpro=\"7\" -->\r\n"
                            "\t<Version>V&#x31;.0 &amp; <![CDATA[<curpro=\"3\">]]></Version>\r\n"
                            "\t<?tool cursel=\"5\"?>\r\n"
                            "\t<Languages  cursel = '@L@' >\r\n"
                            "\t\t<Language name='ENU.xml' curpro=\"9\"/>\r\n"
                            "\t\t<Language\tname=\"CHS.xml\"></Language>\r\n"
                            "\t</Languages>\r\n"
                            "\t<Protocol other=\"a&gt;b\" curpro=\"@P@\"\r\n\t/>\r\n"
                            "\t<DefaultPassword>caf\xC3\xA9</DefaultPassword>\r\n"
                            "</Config>\r\n";
    const QByteArray declared = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
    // Declares an entity for use in the version text. The save has to write the reference back as
    // a reference, not as the text it expands to.
    const QByteArray doctype = "<!DOCTYPE Config [\n<!ENTITY v \"V1\">\n]>\n";
    QByteArray latin1 = body;
    // The same accented letter as one byte. The case using it declares ISO-8859-1, so the save
    // must write back in that encoding and not in UTF-8.
    latin1.replace("caf\xC3\xA9", "caf\xE9");
    struct Case {
        const char* name;
        QByteArray document;
    };
    // The shared body holds decoys that must stay as they are: the attribute names inside a
    // comment, a CDATA section and a processing instruction, and a curpro on a Language entry. It
    // also has single quotes, spaces around an equals sign and a line break inside a tag. In the
    // last case cursel appears on two elements, and both are expected to receive the saved
    // language.
    const Case cases[] = {
        {"quotes, spaces, references, CDATA and CRLF", declared + body},
        {"no declaration", body},
        {"a byte-order mark", "\xEF\xBB\xBF" + declared + body},
        {"a document type with an entity", declared + doctype + QByteArray(body).replace("V&#x31;.0", "&v;")},
        {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + latin1},
        {"UTF-16", inUtf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + body)},
        {"two language attributes", declared + QByteArray(body).replace("<Config>", "<Config cursel=\"@L@\">")},
    };
    // Fills in the two markers wherever they occur and so produces the document before a save as
    // well as the one expected after it. For UTF-16 the marker and the value are both encoded
    // without the byte-order mark, because the replacement works on raw bytes.
    auto with = [](QByteArray document, const char* language, const char* protocol, bool utf16) {
        const QByteArray l = utf16 ? inUtf16(language).mid(2) : QByteArray(language);
        const QByteArray p = utf16 ? inUtf16(protocol).mid(2) : QByteArray(protocol);
        return document.replace(utf16 ? inUtf16("@L@").mid(2) : QByteArray("@L@"), l)
            .replace(utf16 ? inUtf16("@P@").mid(2) : QByteArray("@P@"), p);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the UTF-16 document starts with these two bytes; the UTF-8 mark is EF BB BF.
        const bool utf16 = c.document.startsWith("\xFF\xFE");
        const QByteArray first = with(c.document, "0", "0", utf16);
        writeConfig(first);
        WZAppSetting s;
        s.SetAppDirectory(dir.path());
        s.LoadConfig();
        // Stops here if either language entry was not read, since ReloadLanguage(1) below needs a
        // second offered language.
        ASSERT_EQ(s.offeredLanguages, (QVector<int>{0, 1}));
        // The accented letter must come out the same whichever encoding the file uses.
        EXPECT_EQ(s.defaultPassword, QStringLiteral("caf\u00E9"));
        s.ReloadLanguage(1);
        s.SwitchProtocol(1);
        EXPECT_TRUE(readFile(configPath()) == with(c.document, "1", "1", utf16)) << readFile(configPath()).toStdString();
        WZAppSetting again;
        again.SetAppDirectory(dir.path());
        again.LoadConfig();
        EXPECT_EQ(again.currentLanguage.load(), 1);
        EXPECT_EQ(again.currentProtocol.load(), 1);
        // Saves the first choices over the file just written, so the comparison with the first
        // document covers two saves in a row.
        s.ReloadLanguage(0);
        s.SwitchProtocol(0);
        EXPECT_TRUE(readFile(configPath()) == first);
    }
}

// A FIFO or a folder where config.xml or a language file should be: start-up goes on with what it
// has and nothing waits for a writer that never comes.
TEST_F(SettingTest, SettingsAndLanguagePathsThatAreNoRegularFilesAreRefused)
{
    {
        // Opening a FIFO for reading normally blocks until something opens it for writing, so the
        // type of the path has to be checked without waiting on it.
        FifoTrap fifo(configPath());
        ASSERT_TRUE(fifo.ok());
        setting->LoadConfig();
        EXPECT_EQ(setting->edition, 0);
        EXPECT_TRUE(setting->protocols.isEmpty());
        // Saving must neither wait on the FIFO nor replace it with a regular file, which is what
        // the check of intact below is for.
        setting->SaveToXml();
        EXPECT_FALSE(fifo.sprung()) << "waited on the FIFO";
        EXPECT_TRUE(fifo.intact());
    }
    // Succeeds only if the end of the block above has removed the FIFO, because both use the same
    // name.
    ASSERT_TRUE(QDir(dir.path()).mkdir("config.xml"));
    WZAppSetting onFolder;
    onFolder.SetAppDirectory(dir.path());
    onFolder.LoadConfig();
    EXPECT_TRUE(onFolder.protocols.isEmpty());
    // Frees the name again for the regular config.xml written next.
    ASSERT_TRUE(QDir(dir.path()).rmdir("config.xml"));

    writeConfig(configXml(0, {"ENU.xml", "CHS.xml"}, "0", "0"));
    // The folder has to exist before a FIFO can be created in it.
    ASSERT_TRUE(QDir(dir.path()).mkdir("Language"));
    FifoTrap language(dir.filePath("Language/ENU.xml"));
    ASSERT_TRUE(language.ok());
    WZAppSetting s;
    s.SetAppDirectory(dir.path());
    s.LoadConfig();
    s.InitLanguage();
    EXPECT_FALSE(language.sprung()) << "waited on the FIFO";
    // The settings load normally here and name ENU.xml as current; only its texts are missing, and
    // a lookup gives an empty string.
    EXPECT_TRUE(LoadStringFromID(0).isEmpty());
}

// Counts the events that reach it by type. QObject passes types from QEvent::User upwards to
// customEvent, so the ordinary Qt events are not counted.
class EventCounter : public QObject {
public:
    QMap<int, int> seen;

protected:
    void customEvent(QEvent* e) override { ++seen[int(e->type())]; }
};

TEST_F(SettingTest, BroadcastsReachEachRegisteredObjectOnce)
{
    writeConfig(elevenEntryConfig());
    setting->LoadConfig();
    EventCounter a, b;
    auto* gone = new EventCounter;
    setting->PushWindowObject(&a);
    setting->PushWindowObject(&b);
    // Registering the same object again must not add a second entry, or it would receive each
    // event twice. Four calls therefore leave three objects.
    setting->PushWindowObject(&a);
    setting->PushWindowObject(gone);
    EXPECT_EQ(setting->RegisteredObjectCount(), 3);
    delete gone;  // never unregistered: must be skipped, not posted to

    const QByteArray before = readFile(configPath());
    // Neither this call nor the next one changes a value, yet both must still notify the
    // registered objects while leaving config.xml as it is.
    setting->ReloadLanguage(0);  // the current index: broadcast only
    setting->SwitchProtocol(5);  // out of range: broadcast only
    setting->HandleTimer();
    // The events are posted, so nothing has been counted until this call delivers them.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(readFile(configPath()), before);
    for (EventCounter* o : {&a, &b}) {
        EXPECT_EQ(o->seen.value(WZAppSetting::LanguageChangedEvent), 1);
        EXPECT_EQ(o->seen.value(WZAppSetting::ProtocolChangedEvent), 1);
        EXPECT_EQ(o->seen.value(WZAppSetting::AutoRefreshEvent), 1);
    }
    setting->PopWindowObject(&a);
    // Removing an object that is no longer registered has to be harmless.
    setting->PopWindowObject(&a);
    setting->SwitchSearchProtocol(1);
    QCoreApplication::sendPostedEvents();
    // The count of a stays at 1 from the first round, since it was removed before this event was
    // posted. Only b goes up to 2.
    EXPECT_EQ(a.seen.value(WZAppSetting::ProtocolChangedEvent), 1);
    EXPECT_EQ(b.seen.value(WZAppSetting::ProtocolChangedEvent), 2);
    EXPECT_EQ(setting->protocolForSearch.load(), 1);
    // SwitchSearchProtocol moves both values: currentProtocol was 0 after loading, and the earlier
    // out-of-range 5 did not change it.
    EXPECT_EQ(setting->currentProtocol.load(), 1);
}

TEST_F(SettingTest, RefreshTimerRunsOnlyInEdition47)
{
    // Runs edition 47 first and then an edition without automatic refresh, each with its own
    // object so that no running timer carries over.
    for (int edition : {47, 0}) {
        WZAppSetting s;
        s.SetAppDirectory(dir.path());
        writeConfig(configXml(edition, {"ENU.xml"}, "0", "0"));
        s.LoadConfig();
        s.InitTimer();
        EXPECT_EQ(s.IsTimerRunning(), edition == 47);
        // The timer object is touched only in edition 47; elsewhere the test asks nothing but
        // IsTimerRunning.
        if (edition == 47) {
            EXPECT_EQ(s.refreshTimer->interval(), 5000);
            EXPECT_FALSE(s.refreshTimer->isSingleShot());
            // A second call while the timer is running must leave it running and not switch it
            // off.
            s.InitTimer();
            EXPECT_TRUE(s.IsTimerRunning());
        }
        // In edition 0 this stops a timer that was never started, which must do no harm.
        s.StopTimer();
        EXPECT_FALSE(s.IsTimerRunning());
    }
}

TEST_F(SettingTest, TerminateStatusIsReadUnderTheLock)
{
    setting->LockTerminateStatu();
    EXPECT_FALSE(setting->GetToolBarFrameTerminate());
    // Written and read only between lock and unlock, the pattern users of this flag follow. The
    // lock is released and taken again before the second read, so the value has to outlast the
    // locked section.
    setting->SetToolBarFrameTerminate(true);
    setting->UnlockTerminateStatu();
    setting->LockTerminateStatu();
    EXPECT_TRUE(setting->GetToolBarFrameTerminate());
    setting->UnlockTerminateStatu();
}

}  // namespace
