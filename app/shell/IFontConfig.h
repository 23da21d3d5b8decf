// Chooses the application font by edition.
#pragma once

#include <QFont>
#include <QMap>
#include <QString>

class IFontConfig {
public:
    IFontConfig();
    virtual ~IFontConfig() = default;

    QFont GetGlobalFont() const;
    // The family registered for the weight, else the one for normal weight, else empty.
    QString GetGlobalFamily(int weight) const;

private:
    QFont font;
    QMap<int, QString> families;
};
