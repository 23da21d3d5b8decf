// The language catalogue: the texts of one language file, addressed by number.
#pragma once

#include <QString>
#include <QStringList>

#include <mutex>

class CXmlLanguage {
public:
    // Reads every "string" element of the file, in document order. A file that cannot be
    // opened leaves the texts as they were; a malformed one gives the texts read before the error.
    bool ReadXml(const QString& path);
    QString LoadStringFromID(int id) const;
    int count() const;

private:
    mutable std::mutex lock_;  // readers on SDK and worker threads see a reload whole
    QStringList texts_;
};

void InitXmlLanguage(const QString& path);
void ReloadXmlLanguage(const QString& path);
void UnInitXmlLanguage();
QString LoadStringFromID(int id);
