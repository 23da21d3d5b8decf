// A second tool adding to a MAC list: prints "ready", waits for a line on standard input, then
// adds <count> addresses from <first> on (twelve hex digits), one call each, and prints how many
// calls ended Written and how many did not.
#include "MacListFile.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const QString file = QString::fromLocal8Bit(argv[1]);
    const unsigned long long first = std::strtoull(argv[2], nullptr, 16);
    const int count = std::atoi(argv[3]);
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        return 3;
    int written = 0, failed = 0;
    for (int i = 0; i < count; ++i) {
        const QString mac = QStringLiteral("%1").arg(first + unsigned(i), 12, 16, QLatin1Char('0'));
        if (MacListFile::addTo(file, {mac}) == MacListFile::Result::Written)
            ++written;
        else
            ++failed;
    }
    std::printf("written %d failed %d\n", written, failed);
    return 0;
}
