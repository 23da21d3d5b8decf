// hl::singleton<T>: one function-local static T per type, created before main() runs.
#pragma once

namespace hl {

template <typename T>
class singleton {
 public:
  static T &instance() {
    static T object;
    touch(creator_);
    return object;
  }

 private:
  // Naming s_creator from instance() makes every translation unit that uses the singleton
  // create it during static initialisation.
  struct creator {
    creator() { singleton<T>::instance(); }
  };
  static void touch(const creator &) {}
  static creator creator_;
};

template <typename T>
typename singleton<T>::creator singleton<T>::creator_;

}  // namespace hl
