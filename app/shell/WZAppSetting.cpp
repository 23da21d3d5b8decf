/*
 * Reads config.xml into the settings object, fits the values to the edition, and writes the chosen
 * language and protocol back. LoadConfig has to run before InitLanguage and InitTimer, because
 * both depend on the edition and lists it fills. Languages go through two steps: currentLanguage
 * indexes offeredLanguages, whose entries are positions in languageFiles, and the saved cursel is
 * such a position. Switching a language or protocol stores the choice, saves it if it changed, and
 * then posts an event to the registered window objects. The refresh timer uses the same broadcast
 * path.
 */
#include "WZAppSetting.h"

#include "AsideFile.h"
#include "CXmlLanguage.h"
#include "QtTranslation.h"
#include "RegularFile.h"
#include "SavedChoices.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QXmlStreamReader>

#include <algorithm>
#include <initializer_list>
#include <optional>

namespace {

const char kConfigFile[] = "config.xml";
// A settings file is a few hundred bytes; one past this is not rewritten.
constexpr qint64 kMaxConfigBytes = 1 << 20;
// Starting values only: a DefaultUser or DefaultPassword element in the file replaces them during
// LoadConfig.
const char kDefaultUser[] = "admin";
const char kDefaultPassword[] = "vurno";

bool oneOf(int value, std::initializer_list<int> set)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Editions whose rows name customer variants of the language files. We ship no customer
// variants, so these editions offer the English and German files instead.
bool isVariantEdition(int e)
{
    return oneOf(e, {4, 5, 6, 7, 8, 10, 11, 12, 23, 29, 32, 34, 35, 37, 38, 39, 42, 45, 50, 60, 61})
        || (e >= 14 && e <= 20) || (e >= 53 && e <= 57);
}

// The order is the menu order, and entry 0 is the language used when no saved choice matches.
// Editions 0 and 13 offer the same two files, but 0 starts in ENU.xml and 13 in CHS.xml.
QStringList offeredLanguageFiles(int e)
{
    if (oneOf(e, {0, 47, 49, 59}))
        return {"ENU.xml", "CHS.xml"};
    if (oneOf(e, {13, 22, 36}))
        return {"CHS.xml", "ENU.xml"};
    if (e == 1)
        return {"CHT.xml"};
    if (e == 2)
        return {"GER.xml"};
    if (e == 30)
        return {"CHS.xml"};
    if (isVariantEdition(e))
        return {"ENU.xml", "GER.xml"};
    return {"ENU.xml"};
}

struct VariantPrefix {
    const char* prefix;
    int textId;
    const char* qmFile;  // null: the English Qt translation
};

const VariantPrefix kVariantPrefixes[] = {
    {"ENU_", 89, nullptr},           {"GER_", 90, nullptr},           {"RUS_", 91, "/qt_ru.qm"},
    {"KOR_", 94, "/qt_ko.qm"},       {"TUR_", 135, nullptr},          {"JAPAN_", 157, "/qt_ja.qm"},
    {"PORT_", 170, nullptr},         {"FRENCH_", 286, "/qt_fr.qm"},   {"ITALIAN_", 287, "/qt_it.qm"},
};

// The name must go on after the prefix: "RUS_a.xml" matches, while "RUS_" alone gives null and
// callers fall back to English.
const VariantPrefix* variantOf(const QString& fileName)
{
    for (const auto& v : kVariantPrefixes)
        if (fileName.startsWith(QLatin1String(v.prefix)) && fileName.size() > int(qstrlen(v.prefix)))
            return &v;
    return nullptr;
}

}  // namespace

WZAppSetting::WZAppSetting()
    : defaultUser(QString::fromLatin1(kDefaultUser)), defaultPassword(QString::fromLatin1(kDefaultPassword))
{
    refreshTimer = new QTimer(this);
    connect(refreshTimer, &QTimer::timeout, this, &WZAppSetting::HandleTimer);
}

// Deleting the timer here also takes it off this object's child list, so QObject's destructor does
// not delete it a second time.
WZAppSetting::~WZAppSetting()
{
    if (refreshTimer->isActive())
        refreshTimer->stop();
    delete refreshTimer;
}

QString WZAppSetting::AppDirectory() const
{
    return appDir_.isEmpty() ? QCoreApplication::applicationDirPath() : appDir_;
}

void WZAppSetting::SetAppDirectory(const QString& dir)
{
    appDir_ = dir;
}

// Built anew on each call, so a directory set with SetAppDirectory applies from the next load or
// save.
QString WZAppSetting::ConfigPath() const
{
    return AppDirectory() + "/" + kConfigFile;
}

// Names come from config.xml and are appended to the Language directory, so separators and the two
// dot names are refused. "ENU.xml" passes, "../ENU.xml" does not.
bool WZAppSetting::IsPlainFileName(const QString& name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\\')
        && !name.contains('\r') && !name.contains('\n') && !name.contains(QChar(0));
}

QVector<int> WZAppSetting::protocolsOffered(int edition)
{
    if (oneOf(edition, {20, 22}))
        return {1};
    if (edition == 47)
        return {0};
    return {0, 1};
}

// The result must be one of protocolsOffered for the same edition. Editions 20 and 22 offer only 1
// and therefore have to be in this list.
int WZAppSetting::startingProtocol(int edition)
{
    return oneOf(edition, {6, 11, 15, 20, 22, 29, 50}) ? 1 : 0;
}

int WZAppSetting::LanguageTextId(const QString& fileName)
{
    if (fileName == "GER.xml")
        return 90;
    if (fileName == "CHT.xml")
        return 92;
    if (fileName == "CHS.xml")
        return 93;
    if (const auto* v = variantOf(fileName))
        return v->textId;
    // Covers ENU.xml as well as any name not recognized above.
    return 89;
}

QString WZAppSetting::QtTranslationFile(const QString& fileName)
{
    if (fileName == "CHS.xml")
        return "/qt_zh_CN.qm";
    if (fileName == "CHT.xml")
        return "/qt_zh_TW.qm";
    if (fileName == "GER.xml")
        return "/qt_de.qm";
    // A variant can have its own text number yet no Qt translation: "TUR_a.xml" gives 135 in
    // LanguageTextId but the English file here.
    if (const auto* v = variantOf(fileName); v && v->qmFile)
        return QString::fromLatin1(v->qmFile);
    return QString::fromLatin1(kEnglishQtTranslation);
}

// Call once per object: languageFiles, languageIds and offeredLanguages are appended to, not
// cleared first.
void WZAppSetting::LoadConfig()
{
    QFile file;
    const RegularFile::Status opened = RegularFile::openRead(ConfigPath(), file);
    // On this return the offered languages and protocols stay empty, so CurrentLanguageFile gives
    // an empty name and the switch methods find no valid index.
    if (opened != RegularFile::Status::Ok) {
        qWarning() << "config.xml not read:" << ConfigPath() << RegularFile::describe(opened);
        return;
    }
    // -1 means the file holds no saved choice, which keeps it apart from a saved 0.
    int savedLanguage = -1;
    int savedProtocol = -1;
    QString fileUser, filePassword, fileAlternate;
    bool hasUser = false, hasPassword = false, hasAlternate = false;

    QXmlStreamReader reader(&file);
    while (!reader.atEnd()) {
        reader.readNext();
        // Values read before the error are kept, and the edition steps after the loop still run on
        // them.
        if (reader.hasError())
            break;
        if (!reader.isStartElement())
            continue;
        const QXmlStreamAttributes attrs = reader.attributes();
        if (attrs.hasAttribute("cursel")) {
            savedLanguage = attrs.value("cursel").toInt();
        } else if (attrs.hasAttribute("name")) {
            const QString name = attrs.value("name").toString();
            if (IsPlainFileName(name)) {
                languageFiles.append(name);
            } else {
                // Keeps the position so cursel still counts entries in document order.
                qDebug() << "config.xml: refused language file name" << name;
                languageFiles.append(QString());
            }
            // Added for refused names too, so languageIds stays parallel to languageFiles.
            languageIds.append(LanguageTextId(name));
        } else if (attrs.hasAttribute("curpro")) {
            bool ok = false;
            // Only a clean 1 selects protocol 1. Other text, even unreadable, counts as a saved 0,
            // unlike a missing attribute.
            savedProtocol = (attrs.value("curpro").toInt(&ok) == 1 && ok) ? 1 : 0;
        }
        const auto element = reader.name();
        if (element == QLatin1String("Company")) {
            // Text that is not a number gives edition 0. readElementText also moves the reader to
            // the closing tag, and a nested element there is an error that ends the loop.
            edition = reader.readElementText().trimmed().toInt();
        } else if (element == QLatin1String("Version")) {
            version = reader.readElementText();
        } else if (element == QLatin1String("DefaultUser")) {
            fileUser = reader.readElementText();
            hasUser = true;
        } else if (element == QLatin1String("DefaultPassword")) {
            filePassword = reader.readElementText();
            hasPassword = true;
        } else if (element == QLatin1String("AlternatePassword")) {
            fileAlternate = reader.readElementText();
            hasAlternate = true;
        }
    }
    if (reader.hasError())
        qDebug() << "config.xml malformed at line" << reader.lineNumber() << ":" << reader.errorString();

    // Protocols offered by the edition, then the saved choice when it is one of them.
    protocols = protocolsOffered(edition);
    currentProtocol = startingProtocol(edition);
    if (edition == 42)
        protocolForSearch = 0;
    // A saved protocol the edition does not offer is dropped: edition 20 offers only 1, so
    // curpro="0" leaves it on 1.
    if (savedProtocol >= 0 && protocols.contains(savedProtocol)) {
        currentProtocol = savedProtocol;
        if (edition == 42)
            protocolForSearch = savedProtocol;
    }

    // A file missing from config.xml is stored as -1 rather than skipped, so menu indexes keep
    // matching the edition's list. With ENU.xml then CHS.xml in the file, edition 13 gets {1, 0}.
    for (const QString& name : offeredLanguageFiles(edition))
        offeredLanguages.append(languageFiles.indexOf(name));

    // Runs before the file's values are applied, so an element in config.xml overrides the
    // edition's password.
    switch (edition) {
    case 4: defaultPassword = "90817263"; break;
    case 8: defaultPassword = "629471"; break;
    case 40: defaultPassword = "6029418k"; break;
    case 33: alternatePassword = "1234"; break;
    default: break;
    }
    // The flags, not the text, decide: an element that is present but empty still replaces the
    // default.
    if (hasUser)
        defaultUser = fileUser;
    if (hasPassword)
        defaultPassword = filePassword;
    if (hasAlternate)
        alternatePassword = fileAlternate;

    currentLanguage = 0;
    // Turns the saved file position into a menu index: with {1, 0}, cursel 0 becomes index 1. The
    // test for a negative value stops a missing cursel from matching an unlisted language's -1.
    if (savedLanguage >= 0) {
        for (int i = 0; i < offeredLanguages.size(); ++i)
            if (offeredLanguages[i] == savedLanguage)
                currentLanguage = i;
    }

    qmFileName = QtTranslationFile(CurrentLanguageFile());
}

QString WZAppSetting::CurrentLanguageFile() const
{
    // The atomic is read once, so the range check and the lookup use the same index even if
    // another thread switches language in between.
    const int index = currentLanguage;
    if (index < 0 || index >= offeredLanguages.size())
        return QString();
    const int position = offeredLanguages[index];
    if (position < 0 || position >= languageFiles.size())
        return QString();
    return languageFiles[position];
}

QString WZAppSetting::LanguageFilePath(const QString& fileName) const
{
    if (!IsPlainFileName(fileName))
        return QString();
    return AppDirectory() + "/Language/" + fileName;
}

void WZAppSetting::InitLanguage()
{
    const QString path = LanguageFilePath(CurrentLanguageFile());
    if (path.isEmpty())
        qDebug() << "no language file configured for edition" << edition;
    // Called even with an empty path, unlike ReloadLanguage, which then keeps the catalogue
    // already loaded.
    InitXmlLanguage(path);
}

void WZAppSetting::UnInitLanguage()
{
    UnInitXmlLanguage();
}

void WZAppSetting::ReloadLanguage(int index)
{
    if (index >= 0 && index < offeredLanguages.size() && index != currentLanguage) {
        currentLanguage = index;
        const QString path = LanguageFilePath(CurrentLanguageFile());
        if (!path.isEmpty())
            ReloadXmlLanguage(path);
        SaveToXml();
    }
    // Posted even when the index was out of range or already current.
    Broadcast(LanguageChangedEvent);
}

// Takes a position in protocols, not a protocol value: for edition 20 the list is {1}, so index 0
// selects protocol 1.
void WZAppSetting::SwitchProtocol(int index)
{
    if (index >= 0 && index < protocols.size() && protocols[index] != currentProtocol) {
        currentProtocol = protocols[index];
        SaveToXml();
    }
    Broadcast(ProtocolChangedEvent);
}

void WZAppSetting::SwitchSearchProtocol(int value)
{
    protocolForSearch = value;
    SwitchProtocol(value);
}

// Reads the whole file, has savedchoices::write produce the new bytes, and swaps them in through
// AsideFile. Each failure is logged and ends the save, and callers are not told.
void WZAppSetting::SaveToXml()
{
    // Rewriting from a partial read would cut the file.
    QByteArray text;
    const RegularFile::Status read = RegularFile::readAll(ConfigPath(), kMaxConfigBytes, text);
    if (read != RegularFile::Status::Ok) {
        qWarning() << "config.xml not saved:" << RegularFile::describe(read);
        return;
    }

    const int index = currentLanguage;
    std::optional<int> language;
    // An offered language that config.xml does not list has position -1; it is left unset here so
    // that -1 is not passed on as a choice.
    if (index >= 0 && index < offeredLanguages.size() && offeredLanguages[index] >= 0)
        language = offeredLanguages[index];
    const std::optional<QByteArray> saved = savedchoices::write(text, language, currentProtocol);
    if (!saved) {
        qWarning() << "config.xml not saved: the settings load does not read it whole, or its bytes would change";
        return;
    }
    if (*saved == text)
        return;

    // A crash or a full disk mid-write must not leave half a settings file.
    QString error;
    if (!AsideFile::replace(ConfigPath(), *saved, &error))
        qWarning() << "config.xml not saved:" << error;
}

void WZAppSetting::PushWindowObject(QObject* object)
{
    // A QPointer turns null when its object is destroyed, so removing null entries clears out dead
    // objects. The duplicate check below keeps a window from getting each event twice.
    windowObjects.removeAll(QPointer<QObject>());
    if (object && !windowObjects.contains(object))
        windowObjects.append(object);
}

void WZAppSetting::PopWindowObject(QObject* object)
{
    const int at = windowObjects.indexOf(object);
    if (at >= 0)
        windowObjects.remove(at);
}

int WZAppSetting::RegisteredObjectCount() const
{
    // Includes objects that have died since the last PushWindowObject, which is where such entries
    // are removed.
    return windowObjects.size();
}

void WZAppSetting::Broadcast(int type)
{
    // Entries whose object died without unregistering are skipped rather than posted to.
    const int n = windowObjects.size();
    for (int i = 0; i < n && i < windowObjects.size(); ++i) {
        // postEvent returns at once, and the receiver handles the event later in its own thread's
        // event loop. Qt deletes the event after delivery, so each object needs a new one.
        if (QObject* o = windowObjects[i].data())
            QCoreApplication::postEvent(o, new QEvent(QEvent::Type(type)));
    }
}

void WZAppSetting::InitTimer()
{
    // Only edition 47 refreshes by itself, every 5000 ms. Starting a running timer would begin its
    // interval again, hence the second test.
    if (edition == 47 && !refreshTimer->isActive())
        refreshTimer->start(kRefreshIntervalMs);
}

void WZAppSetting::StopTimer()
{
    if (refreshTimer->isActive())
        refreshTimer->stop();
}

bool WZAppSetting::IsTimerRunning() const
{
    return refreshTimer->isActive();
}

void WZAppSetting::HandleTimer()
{
    Broadcast(AutoRefreshEvent);
}

// Locking is separate from the flag's accessors so a caller can hold the mutex across a check and
// the work that depends on it. The mutex is not recursive: the locking thread must unlock it
// before locking again.
void WZAppSetting::LockTerminateStatu()
{
    terminateLock.lock();
}

void WZAppSetting::UnlockTerminateStatu()
{
    terminateLock.unlock();
}

void WZAppSetting::SetToolBarFrameTerminate(bool terminated)
{
    toolBarTerminated = terminated;
}

bool WZAppSetting::GetToolBarFrameTerminate() const
{
    return toolBarTerminated;
}
