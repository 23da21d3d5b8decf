// A file written in place of another: on a full disk the old file stays byte for byte and nothing
// new is left, whether the tool writes the bytes or a library writes them through the path it is
// given; a link stays a link and the mode stays; what is no regular file is not replaced.
#include "AsideFile.h"
#include "FifoTrap.h"
#include "SmallDisk.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray patternOf(int size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = 0x9e3779b9u * quint32(seed + 1);
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    return out;
}

QByteArray contentsOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The bytes in place of `path`: by the helper's own writes, or by a library that opens the path
// it is given with stdio (as the spreadsheet library does) and commits only when its writes held.
bool writeAside(const QString& path, const QByteArray& bytes, bool byLibrary)
{
    AsideFile out(path);
    if (out.open() != RegularFile::Status::Ok)
        return false;
    if (!byLibrary)
        return out.write(bytes) && out.commit();
    std::FILE* f = std::fopen(QFile::encodeName(out.handlePath()).constData(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f) == size_t(bytes.size());
    const bool closed = std::fclose(f) == 0;
    return written && closed && out.commit();
}

struct FullDiskCase {
    const char* name;
    bool oldFile;
    bool byLibrary;
};

void PrintTo(const FullDiskCase& c, std::ostream* os)
{
    *os << c.name;
}

class AsideFileOnAFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

// A 64 KiB disk with 8 KiB left: 30,000 new bytes do not fit beside the old 20,000. Once the room
// is back, 20,000 new bytes take the old file's place.
TEST_P(AsideFileOnAFullDisk, KeepsTheOldFileAndLeavesNothingNew)
{
    const FullDiskCase& c = GetParam();
    jttest::SmallDisk disk(64 * 1024);
    if (!disk.ok())
        GTEST_SKIP() << qPrintable(disk.error());
    const QString path = disk.filePath(QStringLiteral("backup.txt"));
    const QByteArray old = patternOf(20000, 1);
    if (c.oldFile) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(old), old.size());
    }
    const QStringList before = disk.entries();
    ASSERT_TRUE(disk.leaveFree(8 * 1024));

    EXPECT_FALSE(writeAside(path, patternOf(30000, 2), c.byLibrary));
    EXPECT_EQ(disk.entries(), before) << "a cut or temporary file is left";
    if (c.oldFile) {
        EXPECT_TRUE(contentsOf(path) == old) << "the old file changed";
    }

    ASSERT_TRUE(disk.removeFiller());
    const QByteArray fresh = patternOf(20000, 3);
    EXPECT_TRUE(writeAside(path, fresh, c.byLibrary));
    EXPECT_TRUE(contentsOf(path) == fresh);
    EXPECT_EQ(disk.entries(), QStringList{QStringLiteral("backup.txt")});
}

INSTANTIATE_TEST_SUITE_P(Writers, AsideFileOnAFullDisk,
                         ::testing::Values(FullDiskCase{"OverAnOldFile", true, false},
                                           FullDiskCase{"ANewFile", false, false},
                                           FullDiskCase{"OverAnOldFileByALibrary", true, true},
                                           FullDiskCase{"ANewFileByALibrary", false, true}),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) { return std::string(info.param.name); });

// Not committed (the writer gave up half-way, or went): the old file stays, nothing new is left.
TEST(AsideFile, AnUncommittedWriteLeavesTheOldFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("list.txt"));
    const QByteArray old = patternOf(5000, 4);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(old);
    }
    {
        AsideFile out(path);
        ASSERT_EQ(out.open(), RegularFile::Status::Ok);
        ASSERT_TRUE(out.write(patternOf(9000, 5)));
    }
    {
        AsideFile out(path);
        ASSERT_EQ(out.open(), RegularFile::Status::Ok);
        ASSERT_TRUE(out.write(patternOf(9000, 6)));
        out.cancel();
        EXPECT_FALSE(out.commit());
    }
    EXPECT_TRUE(contentsOf(path) == old);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("list.txt")});
}

// The name is a link into another folder (and a link to a missing file): the link stays as it is
// and its target gets the new bytes, with the mode the old file had.
TEST(AsideFile, KeepsTheLinkAndTheModeOfTheFileItReplaces)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("real")));
    const QString target = dir.filePath(QStringLiteral("real/list.txt"));
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old\n");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
    const QString link = dir.filePath(QStringLiteral("named.txt"));
    ASSERT_EQ(::symlink("real/list.txt", QFile::encodeName(link).constData()), 0);
    const QString dangling = dir.filePath(QStringLiteral("fresh.txt"));
    ASSERT_EQ(::symlink("real/fresh.txt", QFile::encodeName(dangling).constData()), 0);

    QString error;
    ASSERT_TRUE(AsideFile::replace(link, "new\n", &error)) << qPrintable(error);
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), target);
    EXPECT_EQ(contentsOf(target), QByteArray("new\n"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    ASSERT_TRUE(AsideFile::replace(dangling, "first\n", &error)) << qPrintable(error);
    EXPECT_TRUE(QFileInfo(dangling).isSymLink());
    EXPECT_EQ(contentsOf(dir.filePath(QStringLiteral("real/fresh.txt"))), QByteArray("first\n"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
              (QStringList{QStringLiteral("fresh.txt"), QStringLiteral("named.txt")}));
}

// A FIFO or a folder under the name is no file to replace: refused before anything is made.
TEST(AsideFile, RefusesWhatIsNoRegularFile)
{
    QTemporaryDir dir;
    const QString pipe = dir.filePath(QStringLiteral("fifo.txt"));
    FifoTrap fifo(pipe);
    ASSERT_TRUE(fifo.ok());
    const QString folder = dir.filePath(QStringLiteral("folder.txt"));
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString& path : {pipe, folder}) {
        SCOPED_TRACE(path.toStdString());
        AsideFile out(path);
        EXPECT_EQ(out.open(), RegularFile::Status::NotRegular);
        EXPECT_FALSE(out.errorString().isEmpty());
        EXPECT_FALSE(out.write("x", 1));
        EXPECT_FALSE(out.commit());
        QString error;
        EXPECT_FALSE(AsideFile::replace(path, "x", &error));
    }
    EXPECT_FALSE(fifo.sprung());
    EXPECT_TRUE(fifo.intact());
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name),
              (QStringList{QStringLiteral("fifo.txt"), QStringLiteral("folder.txt")}));
}

}  // namespace
