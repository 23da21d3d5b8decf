// Small helpers to lay out runtime files in a temporary directory.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

// Writes and reads whole files and builds a language XML for tests; missing parent directories are
// made first, and a file that cannot be opened for writing ends the run.
inline void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
}

// A file that cannot be opened reads as empty, just as an empty one does.
inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QByteArray languageXml(const QStringList& texts)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Language>\n";
    for (const QString& t : texts)
        xml += "  <string>" + t.toUtf8() + "</string>\n";
    return xml + "</Language>\n";
}
