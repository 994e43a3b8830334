// A shared pointer that threads read and replace. Used in place of
// std::atomic<std::shared_ptr>, whose load in the standard library of this
// toolchain (GCC 12) ends its internal lock with a relaxed release: the
// reader's use of the pointer is not ordered before a writer's swap, a race
// on weakly ordered machines that ThreadSanitizer reports. A plain mutex
// keeps the whole exchange ordered; the old value is released outside it.
//
//   assist::SharedSlot<const Config> current;
//   current.store(std::make_shared<const Config>(...));
//   if (auto c = current.load()) use(*c);
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace assist {

template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> value) { exchange(std::move(value)); }
  // Puts `value` in and gives back what was there.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mu_);
      value_.swap(value);
    }
    return value;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace assist
