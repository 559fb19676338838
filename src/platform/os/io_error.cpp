#include "platform/os/io_error.h"

#include <string.h>

#include <array>

namespace hub::os {
namespace {

// strerror is not thread-safe; the two strerror_r flavours differ in their return type, so both are
// accepted here and the right one is picked by overload resolution.
[[maybe_unused]] const char* message_of(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* message_of(const char* result, const char* /*buffer*/) { return result; }

std::string system_message(int number) {
  std::array<char, 256> buffer{};
  const char* message = message_of(::strerror_r(number, buffer.data(), buffer.size()), buffer.data());
  std::string text = message != nullptr ? message : "Unknown error " + std::to_string(number);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string io_error_text(int errno_value) {
  return system_message(errno_value) + " (os error " + std::to_string(errno_value) + ")";
}

std::string io_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return io_error_text(error.value());
  }
  return error.message();
}

}  // namespace hub::os
