#pragma once

#include <QString>

class QCoreApplication;
class QTranslator;

// Installs the Qt translation file `qmName` ("/qt_de.qm": a slash, then a name directly in `dir`).
// Returns the installed translator (owned by the application), or null when the name is empty
// or the file does not load.
QTranslator* installQtTranslation(QCoreApplication& app, const QString& dir, const QString& qmName);
