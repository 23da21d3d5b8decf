// A mutex that spins briefly before it sleeps (glibc's adaptive kind). The stream lock is held for
// a few hundred nanoseconds by the writer and by the readers' io thread in turn: sleeping on it
// costs a futex wait, and its release a futex wake, per frame.
#pragma once

#include <pthread.h>

#include <system_error>

namespace jt_buffer {

class adaptive_mutex {
 public:
  adaptive_mutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    const int rc = pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "mutex");
  }
  ~adaptive_mutex() { pthread_mutex_destroy(&m_); }
  adaptive_mutex(const adaptive_mutex &) = delete;
  adaptive_mutex &operator=(const adaptive_mutex &) = delete;

  void lock() {
    const int rc = pthread_mutex_lock(&m_);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "mutex");
  }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

}  // namespace jt_buffer
