// Filling the "{}" placeholders of the system's sentences. Pure; any thread; never fails.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace hub {

// The sentence with each "{}" replaced by the next value, in order; placeholders without a value stay.
inline std::string fill_sentence(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  std::size_t start = 0;
  while (true) {
    const std::size_t hole = pattern.find("{}", start);
    if (hole == std::string_view::npos || value == values.end()) break;
    out.append(pattern.substr(start, hole - start));
    out.append(*value++);
    start = hole + 2;
  }
  out.append(pattern.substr(start));
  return out;
}

}  // namespace hub
