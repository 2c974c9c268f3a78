#pragma once
// Base of every error family of the toolkit: each family is one exception type whose
// cases are an enumeration with a fixed English description.
#include <exception>
#include <string>
#include <utility>

namespace vornic {

class Error : public std::exception {
 public:
  explicit Error(std::string description) : description_(std::move(description)) {}
  const char* what() const noexcept override { return description_.c_str(); }
  // The fixed English description of the case, with its payload.
  const std::string& errorDescription() const noexcept { return description_; }
  // Same as errorDescription(); the name callers use when wrapping another error.
  const std::string& localizedDescription() const noexcept { return description_; }

 private:
  std::string description_;
};

// The description of any exception, for wrapping it inside another error's message.
inline std::string describe(const std::exception& e) { return e.what(); }
inline std::string describe(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
  return "unknown error";
}

}  // namespace vornic
