#include "QtTranslation.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTranslator>

QTranslator* installQtTranslation(QCoreApplication& app, const QString& dir, const QString& qmName)
{
    if (qmName.isEmpty())
        return nullptr;
    auto* translator = new QTranslator(&app);
    if (!translator->load(dir + qmName) || !app.installTranslator(translator)) {
        qDebug() << "Qt translation not loaded:" << dir + qmName;
        delete translator;
        return nullptr;
    }
    return translator;
}
