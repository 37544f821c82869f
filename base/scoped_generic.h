// A move-only owner of one resource value of any kind (a mapped view, a registry key,
// a module, a find handle...). Traits give the empty value and how to release:
//
//   struct ViewTraits {
//     static void* InvalidValue() { return nullptr; }
//     static void Free(void* v) { UnmapViewOfFile(v); }
//   };
//   using ScopedView = ScopedGeneric<void*, ViewTraits>;
#ifndef BASE_SCOPED_GENERIC_H_
#define BASE_SCOPED_GENERIC_H_

#include <utility>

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

  void reset(T value = Traits::InvalidValue()) {
    T old = value_;
    value_ = value;
    if (old != Traits::InvalidValue()) Traits::Free(old);
  }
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
