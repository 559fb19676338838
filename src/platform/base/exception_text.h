// The text of a caught exception, for the threads that turn whatever they caught into a sentence.
// Pure; any thread.
#pragma once

#include <exception>
#include <string>

namespace hub {

// The exception's what(), or "unknown error" for one that is no std::exception (or none at all).
inline std::string exception_text(const std::exception_ptr& caught) {
  try {
    if (caught) std::rethrow_exception(caught);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace hub
