// A move-only owner of one resource value of any kind (a mapped view, a registry key,
// a module, a wait registration...). Traits give the empty value and how to release:
//
//   struct ViewTraits {
//     static void* InvalidValue() { return nullptr; }
//     static void Free(void* v) { ... }
//   };
//   using ScopedView = ScopedGeneric<void*, ViewTraits>;
//
// Traits may also name a `ReleaseGuard` type: one is constructed right before each
// Free and destroyed right after it. The Windows owners in base/win use it to keep
// the caller's last-error value across the release (see
// base/win/scoped_preserve_last_error_win.h), so that this header stays free of
// <windows.h>.
#ifndef BASE_SCOPED_GENERIC_H_
#define BASE_SCOPED_GENERIC_H_

#include <type_traits>
#include <utility>

namespace base::internal {

struct NoReleaseGuard {};

template <typename Traits, typename = void>
struct ReleaseGuardOf {
  using type = NoReleaseGuard;
};
template <typename Traits>
struct ReleaseGuardOf<Traits, std::void_t<typename Traits::ReleaseGuard>> {
  using type = typename Traits::ReleaseGuard;
};

}  // namespace base::internal

template <typename T, typename Traits>
class ScopedGeneric {
 public:
  ScopedGeneric() : value_(Traits::InvalidValue()) {}
  explicit ScopedGeneric(T value) : value_(value) {}
  ScopedGeneric(ScopedGeneric&& other) noexcept : value_(other.release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;
  ~ScopedGeneric() { reset(); }

  // Releases the value held and takes `value`. Given the value already held, does
  // nothing (it stays owned).
  void reset(T value = Traits::InvalidValue()) {
    if (value == value_) return;
    T old = value_;
    value_ = value;
    if (old != Traits::InvalidValue()) {
      [[maybe_unused]] typename base::internal::ReleaseGuardOf<Traits>::type guard;
      Traits::Free(old);
    }
  }
  // Gives up ownership without releasing.
  [[nodiscard]] T release() {
    T v = value_;
    value_ = Traits::InvalidValue();
    return v;
  }
  T get() const { return value_; }
  bool is_valid() const { return value_ != Traits::InvalidValue(); }
  explicit operator bool() const { return is_valid(); }

 private:
  T value_;
};

#endif  // BASE_SCOPED_GENERIC_H_
