#pragma once

#include <QString>

class QCoreApplication;
class QTranslator;

// The Qt translation an English tool names: Qt's own texts are English already.
inline constexpr char kEnglishQtTranslation[] = "/qt_en.qm";

// Installs the Qt translation file `qmName` ("/qt_de.qm": a slash, then a name directly in `dir`).
// Returns the installed translator (owned by the application), or null when the name is empty
// or the file is missing or does not load. A missing English file is no fault and is not logged.
QTranslator* installQtTranslation(QCoreApplication& app, const QString& dir, const QString& qmName);
