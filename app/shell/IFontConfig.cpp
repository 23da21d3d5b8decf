/*
 * Fills a map from font weight to family name, then builds the application font from the entry for
 * normal weight. One edition loads bundled font files, the others rely on Arial being installed or
 * substituted by Qt.
 */
#include "IFontConfig.h"

#include "Singleton.h"
#include "WZAppSetting.h"

#include <QDebug>
#include <QFontDatabase>

namespace {
constexpr int kOpenSansEdition = 57;

void addResourceFont(QMap<int, QString>& families, const char* path, int weight)
{
    // A negative id means the file could not be loaded. The weight then gets no entry, and
    // GetGlobalFamily falls back to normal weight.
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(path));
    const QStringList names = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (names.isEmpty()) {
        qDebug() << "font not loaded:" << path;
        return;
    }
    families.insert(weight, names.first());
}
}  // namespace

IFontConfig::IFontConfig()
{
    if (Singleton<WZAppSetting>::instance()->edition == kOpenSansEdition) {
        addResourceFont(families, ":/font/Resource/font/OpenSans-Medium.ttf", QFont::Medium);
        addResourceFont(families, ":/font/Resource/font/OpenSans-Regular.ttf", QFont::Normal);
        addResourceFont(families, ":/font/Resource/font/OpenSans-Bold.ttf", QFont::Bold);
    } else {
        families.insert(QFont::Normal, "Arial");
    }
    // Must follow the inserts above, since the family is looked up in that map.
    font.setFamily(GetGlobalFamily(QFont::Normal));
    font.setHintingPreference(QFont::PreferNoHinting);
}

QFont IFontConfig::GetGlobalFont() const
{
    return font;
}

QString IFontConfig::GetGlobalFamily(int weight) const
{
    auto it = families.constFind(weight);
    if (it != families.constEnd())
        return it.value();
    return families.value(QFont::Normal);
}
