#include "QtTranslation.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QTranslator>

QTranslator* installQtTranslation(QCoreApplication& app, const QString& dir, const QString& qmName)
{
    if (qmName.isEmpty())
        return nullptr;
    const QString path = dir + qmName;
    if (!QFileInfo::exists(path)) {
        // Qt's own texts are English: an English tool needs no translation file.
        if (qmName != QLatin1String("/qt_en.qm"))
            qDebug() << "Qt translation not found:" << path;
        return nullptr;
    }
    auto* translator = new QTranslator(&app);
    if (!translator->load(path) || !app.installTranslator(translator)) {
        qDebug() << "Qt translation not loaded:" << path;
        delete translator;
        return nullptr;
    }
    return translator;
}
