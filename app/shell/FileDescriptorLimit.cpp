/*
 * Reads the current limits first, so the hard limit is kept unless the wanted value is above it.
 */
#include "FileDescriptorLimit.h"

#include <QDebug>

#include <sys/resource.h>

bool setFileDescriptorLimit(int limit)
{
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        qDebug() << "getrlimit error";
        return false;
    }
    qDebug() << "current limit:" << quint64(rl.rlim_cur);
    qDebug() << "max limit:" << quint64(rl.rlim_max);
    const rlim_t wanted = rlim_t(limit);
    rl.rlim_cur = wanted;
    // The soft limit may not exceed the hard one, and raising that normally needs privilege.
    if (rl.rlim_max < wanted)
        rl.rlim_max = wanted;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        qDebug() << "setrlimit error";
        return false;
    }
    return true;
}
