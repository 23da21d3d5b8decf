/*
 * Loads a Qt translation file and installs it in the application, giving null at the first step
 * that fails.
 */
#include "QtTranslation.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QTranslator>

QTranslator* installQtTranslation(QCoreApplication& app, const QString& dir, const QString& qmName)
{
    if (qmName.isEmpty())
        return nullptr;
    // Plain joining: "/opt/lang" and "/qt_de.qm" give "/opt/lang/qt_de.qm".
    const QString path = dir + qmName;
    if (!QFileInfo::exists(path)) {
        if (qmName != QLatin1String(kEnglishQtTranslation))
            qDebug() << "Qt translation not found:" << path;
        return nullptr;
    }
    auto* translator = new QTranslator(&app);
    if (!translator->load(path) || !app.installTranslator(translator)) {
        qDebug() << "Qt translation not loaded:" << path;
        // Otherwise the application, as parent, would keep the unused translator until exit.
        delete translator;
        return nullptr;
    }
    return translator;
}
