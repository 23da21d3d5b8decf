/*
 * Builds a waitable event from a flag, a mutex and a condition variable. The flag holds the state
 * and the condition only wakes threads to look at it again, so a set made before the wait is not
 * lost. Sets are not counted: two sets before a wait release one auto-reset waiter.
 */
#include "wz_event.h"

#include <cerrno>
#include <sys/time.h>

int wz_event_create(wz_event* ev, int manual_reset, int initial_state)
{
    pthread_mutex_init(&ev->mutex, nullptr);
    ev->signalled = static_cast<unsigned char>(initial_state) != 0;
    ev->manual_reset = static_cast<unsigned char>(manual_reset) != 0;
    return pthread_cond_init(&ev->cond, nullptr);
}

int wz_event_wait(wz_event* ev, unsigned int ms)
{
    pthread_mutex_lock(&ev->mutex);
    int result = 0;
    if (ms == 0xFFFFFFFFu) {
        while (!ev->signalled)
            pthread_cond_wait(&ev->cond, &ev->mutex);
        result = 1;
    } else if (ms == 0) {
        result = ev->signalled ? 1 : 0;
    } else {
        timeval now{};
        gettimeofday(&now, nullptr);
        const long long us = static_cast<long long>(ms % 1000) * 1000 + now.tv_usec;
        timespec deadline{};
        // Microseconds past a full second carry into the seconds: 1500 ms from .700000 gives us =
        // 1200000, so two seconds are added and 200000000 ns remain.
        deadline.tv_sec = now.tv_sec + ms / 1000 + us / 1000000;
        deadline.tv_nsec = static_cast<long>((us / 1000) % 1000) * 1000000L;
        while (!ev->signalled) {
            const int rc = pthread_cond_timedwait(&ev->cond, &ev->mutex, &deadline);
            if (rc != 0 && rc != EINTR)
                break;
        }
        // The flag decides, not the wait's return code, so a set that arrives just at the deadline
        // still counts as signalled.
        result = ev->signalled ? 1 : 0;
    }
    if (result == 1 && !ev->manual_reset)
        ev->signalled = false;  // one waiter consumes one set
    pthread_mutex_unlock(&ev->mutex);
    return result;
}

int wz_event_set(wz_event* ev)
{
    pthread_mutex_lock(&ev->mutex);
    ev->signalled = true;
    if (ev->manual_reset)
        pthread_cond_broadcast(&ev->cond);
    else
        pthread_cond_signal(&ev->cond);
    pthread_mutex_unlock(&ev->mutex);
    return 0;
}

void wz_event_reset(wz_event* ev)
{
    pthread_mutex_lock(&ev->mutex);
    ev->signalled = false;
    pthread_mutex_unlock(&ev->mutex);
}

void wz_event_destroy(wz_event* ev)
{
    pthread_mutex_lock(&ev->mutex);
    if (!ev->signalled) {
        ev->signalled = true;
        pthread_cond_broadcast(&ev->cond);
    }
    pthread_mutex_unlock(&ev->mutex);
    pthread_cond_destroy(&ev->cond);
    pthread_mutex_destroy(&ev->mutex);
}
