// config.xml on a full disk: a changed protocol that cannot be saved leaves the file byte for byte
// (a settings file smaller than a write buffer used to be replaced by an empty one); with room
// again the change is saved.
#include "SmallDisk.h"
#include "WZAppSetting.h"

#include <gtest/gtest.h>

#include <QFile>

namespace {

QByteArray settingsBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(SettingsOnAFullDisk, AProtocolThatCannotBeSavedLeavesTheFile)
{
    jttest::SmallDisk disk(64 * 1024);
    if (!disk.ok())
        GTEST_SKIP() << qPrintable(disk.error());
    const QString path = disk.filePath(QStringLiteral("config.xml"));
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>\n  <Company>5</Company>\n"
                           "  <Languages cursel=\"0\">\n    <Language name=\"ENU.xml\"/>\n"
                           "    <Language name=\"GER.xml\"/>\n  </Languages>\n  <Protocol curpro=\"0\"/>\n</Config>\n";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(xml), xml.size());
    }
    WZAppSetting setting;
    setting.SetAppDirectory(disk.path());
    setting.LoadConfig();
    ASSERT_EQ(setting.currentProtocol.load(), 0);
    const int other = setting.protocols.indexOf(1);
    ASSERT_GE(other, 0) << "edition 5 offers the private protocol";
    ASSERT_TRUE(disk.leaveFree(0));

    setting.SwitchProtocol(other);
    EXPECT_EQ(settingsBytes(path), xml);
    EXPECT_EQ(disk.entries(), QStringList{QStringLiteral("config.xml")});

    ASSERT_TRUE(disk.removeFiller());
    setting.SwitchProtocol(setting.protocols.indexOf(0));
    setting.SwitchProtocol(other);
    EXPECT_EQ(settingsBytes(path), QByteArray(xml).replace("curpro=\"0\"", "curpro=\"1\""));
    EXPECT_EQ(disk.entries(), QStringList{QStringLiteral("config.xml")});
}

}  // namespace
