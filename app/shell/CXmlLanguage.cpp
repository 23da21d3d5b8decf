/*
 * Loads the texts of a language file and looks them up by position. One process-wide catalogue
 * sits behind the free functions, and InitXmlLanguage() has to come first: until then lookups
 * return empty text and a reload does nothing. Two locks are taken in a fixed order, the one for
 * the catalogue pointer and then the one for its texts.
 */
#include "CXmlLanguage.h"

#include "RegularFile.h"

#include <QDebug>
#include <QFile>
#include <QXmlStreamReader>

bool CXmlLanguage::ReadXml(const QString& path)
{
    QFile file;
    const RegularFile::Status opened = RegularFile::openRead(path, file);
    if (opened != RegularFile::Status::Ok) {
        qDebug() << "language file not read:" << path << RegularFile::describe(opened);
        return false;
    }
    QStringList texts;
    QXmlStreamReader reader(&file);
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.hasError())
            break;
        if (reader.isStartElement() && reader.name() == QLatin1String("string")) {
            // A child element inside a string counts as an error and ends the reading there.
            QString text = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
            if (reader.hasError())
                break;
            texts.append(text);
        }
    }
    if (reader.hasError())
        qDebug() << "language file" << path << "malformed at line" << reader.lineNumber() << ":"
                 << reader.errorString();
    // Parsing filled a local list, so this lock is held only for the swap.
    std::lock_guard<std::mutex> g(lock_);
    texts_.swap(texts);
    return true;
}

QString CXmlLanguage::LoadStringFromID(int id) const
{
    std::lock_guard<std::mutex> g(lock_);
    // Numbers start at 0: with three texts, 2 is the last valid one and 3 gives empty text.
    if (id < 0 || id >= texts_.size())
        return QString();
    return texts_.at(id);
}

int CXmlLanguage::count() const
{
    std::lock_guard<std::mutex> g(lock_);
    return texts_.size();
}

namespace {
// Guards the catalogue pointer itself: a lookup from an SDK thread may race the unload at exit.
std::mutex g_catalogueLock;
CXmlLanguage* g_catalogue = nullptr;
}  // namespace

void InitXmlLanguage(const QString& path)
{
    auto* catalogue = new CXmlLanguage;
    // Read before the lock is taken, so lookups go on using the old catalogue meanwhile. If the
    // read fails, an empty catalogue still replaces it.
    catalogue->ReadXml(path);
    std::lock_guard<std::mutex> g(g_catalogueLock);
    delete g_catalogue;
    g_catalogue = catalogue;
}

void ReloadXmlLanguage(const QString& path)
{
    std::lock_guard<std::mutex> g(g_catalogueLock);
    if (g_catalogue)
        g_catalogue->ReadXml(path);
}

void UnInitXmlLanguage()
{
    std::lock_guard<std::mutex> g(g_catalogueLock);
    delete g_catalogue;
    g_catalogue = nullptr;
}

QString LoadStringFromID(int id)
{
    std::lock_guard<std::mutex> g(g_catalogueLock);
    return g_catalogue ? g_catalogue->LoadStringFromID(id) : QString();
}
