#pragma once
// Whether an object is exactly one of the toolkit's own classes. An object of a class derived from
// one (an override) may run the caller's code in any of its calls, so it counts as the caller's.
#include <typeinfo>

namespace vornic {

template <class... Own, class Object>
bool isExactlyOneOf(const Object& object) {
  return ((typeid(object) == typeid(Own)) || ...);
}

}  // namespace vornic
