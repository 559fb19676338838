// The text of a caught exception, for the threads that turn whatever they caught into a sentence.
// Pure; any thread.
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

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

// Inside a catch block: writes "hub: <where>: <what>: <the caught exception's text>" to standard error,
// for the last guards of a thread or a loop, which have no one to hand a sentence to. Never throws;
// when the text cannot be had (no memory) the line goes without it.
inline void log_caught(std::string_view where, std::string_view what) noexcept {
  try {
    const std::string text = exception_text(std::current_exception());
    std::fprintf(stderr, "hub: %.*s: %.*s: %s\n", static_cast<int>(where.size()), where.data(),
                 static_cast<int>(what.size()), what.data(), text.c_str());
  } catch (...) {
    std::fprintf(stderr, "hub: %.*s: %.*s\n", static_cast<int>(where.size()), where.data(),
                 static_cast<int>(what.size()), what.data());
  }
}

}  // namespace hub
