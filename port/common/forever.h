// An object made when the library is loaded and never destroyed: still there for a call
// from a static destructor at exit, and made without the once-only guard of a function's
// static, which a fork in another thread during the first call could leave held in the
// child for ever. T's default constructor must not throw (it runs before main).
#ifndef CSLIB_PORT_COMMON_FOREVER_H
#define CSLIB_PORT_COMMON_FOREVER_H

namespace cslib::port {

template <class T>
union Forever {
  constexpr Forever() noexcept : value() {}
  ~Forever() {}  // the object stays
  Forever(const Forever&) = delete;
  Forever& operator=(const Forever&) = delete;
  T value;
};

}  // namespace cslib::port

#endif  // CSLIB_PORT_COMMON_FOREVER_H
