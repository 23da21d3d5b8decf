// The spreadsheet export against openpyxl: the time to write 10,000 and 100,000 device rows and
// the peak resident memory of the writing process (each run in a child process of its own, so
// the figures are not mixed). Prints figures; never fails on time.
//
//   excel_export_bench            both sizes, both writers
//   excel_export_bench write N F  (internal) one run of our writer
#include "CXmlLanguage.h"
#include "DeviceInfo.h"
#include "DeviceSheet.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

template <size_t N>
void put(char (&field)[N], const QString& text)
{
    const QByteArray b = text.toLatin1();
    std::memset(field, 0, N);
    std::memcpy(field, b.constData(), std::min<size_t>(N - 1, static_cast<size_t>(b.size())));
}

int writeRows(int count, const char* path)
{
    InitXmlLanguage(QStringLiteral(JT_APP_SOURCE_DIR "/Language/ENU.xml"));
    std::vector<std::unique_ptr<DeviceInfo>> records;
    QList<DeviceInfo*> list;
    for (int i = 0; i < count; ++i) {
        auto d = std::make_unique<DeviceInfo>();
        SearchDevRsp& r = d->searchRsp;
        put(r.ip, QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg((i / 256) % 256).arg(i % 256));
        put(r.mac, QStringLiteral("00:11:22:%1:%2:%3").arg(i / 65536, 2, 16, QLatin1Char('0'))
                       .arg((i / 256) % 256, 2, 16, QLatin1Char('0')).arg(i % 256, 2, 16, QLatin1Char('0')));
        put(r.deviceName, QStringLiteral("cam-%1").arg(i));
        put(r.deviceType, QStringLiteral("IPC-X"));
        put(r.deviceVersion, QStringLiteral("V1.2.3"));
        put(r.netmask, QStringLiteral("255.255.0.0"));
        put(r.gateway, QStringLiteral("10.0.0.1"));
        put(r.p2pId, QStringLiteral("P2P%1").arg(i));
        r.mediaPort = 9000 + i % 100;
        r.webPort = 80;
        r.channelCount = 1 + i % 16;
        r.netMode = i % 2 ? 0 : 2;
        list.append(d.get());
        records.push_back(std::move(d));
    }
    const auto start = std::chrono::steady_clock::now();
    const DeviceSheet sheet = DeviceSheet::snapshot(list);
    QString error;
    const bool ok = sheet.write(QString::fromLocal8Bit(path), nullptr, &error);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f\n", s);
    std::fflush(stdout);
    UnInitXmlLanguage();
    return ok ? 0 : 1;
}

struct Figures {
    double seconds = -1;
    long peakKib = 0;
};

// Runs argv in a child, reads the seconds it prints and its peak resident memory.
Figures runChild(const std::vector<std::string>& args)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Figures f;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        f.seconds = std::atof(text.c_str());
    f.peakKib = usage.ru_maxrss;
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
        QCoreApplication app(argc, argv);
        return writeRows(std::atoi(argv[2]), argv[3]);
    }
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    std::printf("%-10s %-9s %10s %12s\n", "rows", "writer", "seconds", "peak MiB");
    for (int rows : {10000, 100000}) {
        const std::string ours = dir.filePath(QStringLiteral("ours.xlsx")).toStdString();
        const std::string theirs = dir.filePath(QStringLiteral("openpyxl.xlsx")).toStdString();
        const Figures a = runChild({"/proc/self/exe", "write", std::to_string(rows), ours});
        const Figures b = runChild({"/usr/bin/python3", JT_OPENPYXL_WRITE_SCRIPT, std::to_string(rows), theirs});
        std::printf("%-10d %-9s %10.3f %12.1f\n", rows, "xlsxsheet", a.seconds, a.peakKib / 1024.0);
        std::printf("%-10d %-9s %10.3f %12.1f\n", rows, "openpyxl", b.seconds, b.peakKib / 1024.0);
        std::fflush(stdout);
    }
    return 0;
}
