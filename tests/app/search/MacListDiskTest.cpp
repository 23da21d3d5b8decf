// The MAC list on a disk that takes no new file: an add whose addresses are all listed already
// writes nothing and succeeds, on a read-only disk too; one that must write fails on a read-only
// or full disk and leaves the list byte for byte.
#include "MacListFile.h"
#include "SmallDisk.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace {

class MacListOnASmallDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!disk_.ok())
            GTEST_SKIP() << qPrintable(disk_.error());
        ASSERT_TRUE(QDir(disk_.path()).mkdir(QStringLiteral("INIT")));
        QFile f(list_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(kList), qint64(sizeof kList - 1));
    }
    QByteArray list() const
    {
        QFile f(list_);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QStringList folder() const { return QDir(disk_.filePath(QStringLiteral("INIT"))).entryList(QDir::Files | QDir::Hidden); }

    static constexpr char kList[] = "AA:BB:CC:DD:EE:01\r\nkept as it is\r\nAA:BB:CC:DD:EE:03\r\n";
    jttest::SmallDisk disk_{64 * 1024};
    const QString list_ = disk_.filePath(QStringLiteral("INIT/Macaddress.txt"));
};

TEST_F(MacListOnASmallDisk, AnAddThatNeedsNoWriteSucceedsOnAReadOnlyDisk)
{
    ASSERT_TRUE(disk_.makeReadOnly());
    EXPECT_EQ(MacListFile::addTo(list_, {QStringLiteral("aa-bb-cc-dd-ee-01"), QStringLiteral("AABBCCDDEE03")}),
              MacListFile::Result::Written);
    EXPECT_EQ(MacListFile::addTo(list_, {QStringLiteral("not a mac")}), MacListFile::Result::Written);
    // One address that is not there: that add must write, and cannot.
    EXPECT_EQ(MacListFile::addTo(list_, {QStringLiteral("aa:bb:cc:dd:ee:01"), QStringLiteral("aa:bb:cc:dd:ee:02")}),
              MacListFile::Result::WriteFailed);
    EXPECT_EQ(list(), QByteArray(kList));
}

TEST_F(MacListOnASmallDisk, AFullDiskLeavesTheListByteForByte)
{
    ASSERT_TRUE(disk_.leaveFree(0));
    EXPECT_EQ(MacListFile::addTo(list_, {QStringLiteral("aa:bb:cc:dd:ee:02")}), MacListFile::Result::WriteFailed);
    EXPECT_EQ(list(), QByteArray(kList));
    EXPECT_EQ(folder(), QStringList{QStringLiteral("Macaddress.txt")});
    EXPECT_EQ(MacListFile::addTo(list_, {QStringLiteral("aa:bb:cc:dd:ee:03")}), MacListFile::Result::Written);
    ASSERT_TRUE(disk_.removeFiller());
    EXPECT_EQ(MacListFile::addTo(list_, {QStringLiteral("aa:bb:cc:dd:ee:02")}), MacListFile::Result::Written);
    EXPECT_EQ(list(), QByteArray(kList) + "AA:BB:CC:DD:EE:02\r\n");
    EXPECT_EQ(folder(), QStringList{QStringLiteral("Macaddress.txt")});
}

}  // namespace
