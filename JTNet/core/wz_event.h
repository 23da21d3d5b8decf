// Event object: a flag with a mutex and a condition, manual-reset or auto-reset.
#pragma once

#include <pthread.h>

struct wz_event {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    bool signalled;
    bool manual_reset;
};

// Only the low byte of each flag counts. Returns 0 on success.
int wz_event_create(wz_event* ev, int manual_reset, int initial_state);
// ms 0xFFFFFFFF waits without limit, 0 only tests. 1 signalled, 0 time-out or error.
int wz_event_wait(wz_event* ev, unsigned int ms);
int wz_event_set(wz_event* ev);
void wz_event_reset(wz_event* ev);
// Wakes every waiter, then frees the condition and the mutex.
void wz_event_destroy(wz_event* ev);
