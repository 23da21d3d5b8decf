#include "sl_task.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <vector>
#include <pthread.h>
#include <sys/time.h>

namespace {

struct TaskRecord {
    sl_task_fn fn;
    void* user;
};

// One per pool thread; on the idle list while it waits for a task.
struct WorkerNode {
    TaskRecord* task = nullptr;  // guarded by g_idle_mutex while on the list
    pthread_cond_t cond;
    WorkerNode* prev = nullptr;
    WorkerNode* next = nullptr;
    pthread_t thread{};      // set by the thread itself before it is ever idle
    bool released = false;   // under g_idle_mutex: release_idle_threads joins it
};

pthread_mutex_t g_idle_mutex = PTHREAD_MUTEX_INITIALIZER;
WorkerNode* g_idle_head = nullptr;  // newest first
std::atomic<unsigned int> g_idle_timeout_ms{30000};
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

constexpr size_t kStackSize = 2 * 1024 * 1024;

void push_idle(WorkerNode* node)
{
    node->prev = nullptr;
    node->next = g_idle_head;
    if (g_idle_head)
        g_idle_head->prev = node;
    g_idle_head = node;
}

void unlink_idle(WorkerNode* node)
{
    if (node->prev)
        node->prev->next = node->next;
    else if (g_idle_head == node)
        g_idle_head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    node->prev = node->next = nullptr;
}

void run_task(TaskRecord* task)
{
    try {
        task->fn(task->user);
    } catch (...) {
        // A task must not end its thread by an exception; the pool keeps the thread.
    }
    delete task;
}

thread_local bool t_pool_thread = false;

void* worker_body(void* arg)
{
    t_pool_thread = true;
    auto* node = static_cast<WorkerNode*>(arg);
    node->thread = pthread_self();
    bool released = false;
    for (;;) {
        TaskRecord* task = node->task;
        node->task = nullptr;
        run_task(task);

        pthread_mutex_lock(&g_idle_mutex);
        push_idle(node);
        timeval now{};
        gettimeofday(&now, nullptr);
        const unsigned int ms = g_idle_timeout_ms.load();
        const long long us = static_cast<long long>(now.tv_usec) + static_cast<long long>(ms % 1000) * 1000;
        timespec deadline{};
        deadline.tv_sec = now.tv_sec + ms / 1000 + us / 1000000;
        deadline.tv_nsec = static_cast<long>(us % 1000000) * 1000;
        pthread_cond_timedwait(&node->cond, &g_idle_mutex, &deadline);
        const bool has_task = node->task != nullptr;
        released = node->released;
        if (!has_task && !released)
            unlink_idle(node);  // time-out or spurious wake-up
        pthread_mutex_unlock(&g_idle_mutex);
        if (!has_task)
            break;
    }
    // A thread that ends on its own is nobody's to join; a released one is joined by the release.
    if (!released)
        pthread_detach(pthread_self());
    pthread_cond_destroy(&node->cond);
    delete node;
    g_live.fetch_sub(1);
    return nullptr;
}

void note_thread_started()
{
    const size_t now = g_live.fetch_add(1) + 1;
    size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

int sl_task_add(sl_task_fn fn, void* user)
{
    auto* task = new (std::nothrow) TaskRecord{fn, user};
    if (!task)
        return -1;

    pthread_mutex_lock(&g_idle_mutex);
    if (WorkerNode* node = g_idle_head) {
        if (pthread_cond_signal(&node->cond) == 0) {
            node->task = task;
            unlink_idle(node);
            pthread_mutex_unlock(&g_idle_mutex);
            return 0;
        }
    }
    pthread_mutex_unlock(&g_idle_mutex);

    auto* node = new (std::nothrow) WorkerNode;
    if (!node) {
        delete task;
        return -1;
    }
    if (pthread_cond_init(&node->cond, nullptr) != 0) {
        delete node;
        delete task;
        return -1;
    }
    node->task = task;

    // Joinable: a thread detaches itself when it ends on its own, and the release joins those it
    // ends, so that they are gone (their thread-local state freed) before the process may exit.
    pthread_attr_t attr;
    pthread_attr_t* attrp = nullptr;
    if (pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setstacksize(&attr, kStackSize) == 0)
            attrp = &attr;
        else
            pthread_attr_destroy(&attr);
    }
    note_thread_started();
    pthread_t thread;
    int rc = pthread_create(&thread, attrp, worker_body, node);
    if (attrp)
        pthread_attr_destroy(attrp);
    if (rc != 0) {
        g_live.fetch_sub(1);
        pthread_cond_destroy(&node->cond);
        delete node;
        delete task;
        return -1;
    }
    return 0;
}

namespace sl_task {

size_t live_threads() { return g_live.load(); }
size_t peak_threads() { return g_peak.load(); }
void reset_peak_threads() { g_peak.store(g_live.load()); }
void set_idle_timeout_ms(unsigned int ms) { g_idle_timeout_ms.store(ms); }

size_t idle_threads()
{
    pthread_mutex_lock(&g_idle_mutex);
    size_t n = 0;
    for (WorkerNode* node = g_idle_head; node; node = node->next)
        ++n;
    pthread_mutex_unlock(&g_idle_mutex);
    return n;
}

bool on_pool_thread() { return t_pool_thread; }

void release_idle_threads()
{
    std::vector<pthread_t> ending;
    pthread_mutex_lock(&g_idle_mutex);
    while (WorkerNode* node = g_idle_head) {
        unlink_idle(node);
        node->released = true;
        ending.push_back(node->thread);
        pthread_cond_signal(&node->cond);  // no task: the thread ends
    }
    pthread_mutex_unlock(&g_idle_mutex);
    // Gone whole before this returns: a process that exits next does not meet them still
    // freeing what they held (the crypto library's per-thread state among it).
    for (pthread_t t : ending)
        pthread_join(t, nullptr);
}

}  // namespace sl_task
