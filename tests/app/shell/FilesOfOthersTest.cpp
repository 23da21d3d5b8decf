// The tool's files written by an ordinary user (uid 12345, also in the team's group 12400) over
// files that are not the user's: config.xml and the MAC list that a run as root left in the
// user's folder take the user's next save, and an export over a team member's backup in the
// team's folder keeps the team's group and mode. Each write runs in a child process as the user.
#include "AsideFile.h"
#include "MacListFile.h"
#include "WZAppSetting.h"

#include "diskbed/AsUser.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kUser = 12345;
constexpr gid_t kTeam = 12400;
constexpr uid_t kOther = 23456;
const diskbed::User kOrdinaryUser{kUser, kUser, {kUser, kTeam}};

class FilesOfOthers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "root needed to act as other users";
        ASSERT_TRUE(top_.isValid());
        ASSERT_EQ(::chmod(QFile::encodeName(top_.path()).constData(), 0755), 0);
    }
    // A folder under the test's own, with this owner, group and mode.
    QString folder(const QString& name, uid_t owner, gid_t group, mode_t mode)
    {
        const QString path = top_.filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        own(path, owner, group, mode);
        return path;
    }
    static void own(const QString& path, uid_t owner, gid_t group, mode_t mode)
    {
        const QByteArray p = QFile::encodeName(path);
        EXPECT_EQ(::chown(p.constData(), owner, group), 0);
        EXPECT_EQ(::chmod(p.constData(), mode), 0);
    }
    static void write(const QString& path, const QByteArray& bytes, uid_t owner, gid_t group, mode_t mode)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
        f.close();
        own(path, owner, group, mode);
    }
    static QByteArray bytes(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static struct stat statOf(const QString& path)
    {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        return st;
    }
    static QStringList entries(const QString& path)
    {
        return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    }

    QTemporaryDir top_;
};

TEST_F(FilesOfOthers, ConfigXmlLeftByRootTakesTheUsersNextSave)
{
    const QString app = folder(QStringLiteral("app"), kUser, kUser, 0755);
    const QString path = app + QStringLiteral("/config.xml");
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>\n  <Company>5</Company>\n"
                           "  <Languages cursel=\"0\">\n    <Language name=\"ENU.xml\"/>\n"
                           "    <Language name=\"GER.xml\"/>\n  </Languages>\n  <Protocol curpro=\"0\"/>\n</Config>\n";
    write(path, xml, 0, 0, 0644);

    const int status = diskbed::runAs(kOrdinaryUser, [&] {
        WZAppSetting setting;
        setting.SetAppDirectory(app);
        setting.LoadConfig();
        const int other = setting.protocols.indexOf(1);
        if (other < 0)
            return 1;
        setting.SwitchProtocol(other);
        return 0;
    });
    EXPECT_EQ(status, 0) << "1: edition 5 offers no private protocol";
    EXPECT_EQ(bytes(path), QByteArray(xml).replace("curpro=\"0\"", "curpro=\"1\"")) << "the change was not saved";
    const struct stat st = statOf(path);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(entries(app), QStringList{QStringLiteral("config.xml")});
}

TEST_F(FilesOfOthers, MacListLeftByRootTakesTheUsersNextAddress)
{
    const QString init = folder(QStringLiteral("temp/INIT"), kUser, kUser, 0755);
    const QString path = init + QStringLiteral("/Macaddress.txt");
    write(path, "AA:BB:CC:DD:EE:01\n", 0, 0, 0644);

    const int status = diskbed::runAs(kOrdinaryUser, [&] {
        return MacListFile::addTo(path, {QStringLiteral("aa:bb:cc:dd:ee:02")}) == MacListFile::Result::Written ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "1: the add was not written";
    EXPECT_EQ(bytes(path), QByteArray("AA:BB:CC:DD:EE:01\nAA:BB:CC:DD:EE:02\n"));
    EXPECT_EQ(statOf(path).st_uid, kUser);
    EXPECT_EQ(entries(init), QStringList{QStringLiteral("Macaddress.txt")});
}

// A team member's backup (0660, the team's group) in the team's folder (0770, no setgid): the
// export is the user's now, and the team, the other member among it, can still read and write it.
TEST_F(FilesOfOthers, AnExportOverATeamMembersBackupKeepsTheTeamsGroupAndMode)
{
    const QString shared = folder(QStringLiteral("team"), 0, kTeam, 0770);
    const QString path = shared + QStringLiteral("/backup.bin");
    write(path, "the member's backup", kOther, kTeam, 0660);

    const int status = diskbed::runAs(kOrdinaryUser, [&] {
        QString error;
        return AsideFile::replace(path, "the user's export", &error) ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "1: the export was not written";
    EXPECT_EQ(bytes(path), QByteArray("the user's export"));
    const struct stat st = statOf(path);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kTeam);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(entries(shared), QStringList{QStringLiteral("backup.bin")});
    const int other = diskbed::runAs(diskbed::User{kOther, kOther, {kOther, kTeam}},
                                     [&] { return bytes(path) == "the user's export" ? 0 : 1; });
    EXPECT_EQ(other, 0) << "the other team member cannot read the export";
}

}  // namespace
