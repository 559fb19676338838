// The JSON reader on objects full of repeated keys, kept by a place rule as the catalog keeps the repeats
// of keys its records do not define, against an object of as many distinct keys, from 0.2 MiB up to the
// catalog's 10 MiB cap. Checks each document's members and prints the time per MiB of every shape and
// size, and the largest document's time per MiB over the smallest's (goal: at most 2, time in proportion
// to the size; a reader that searches an object's members for each repeat grows with the square).
// Usage: bench_json_parse [largest MiB, default 10] [rounds, default 3].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/json/json.h"

namespace {

using hub::json::ParseOptions;
using hub::json::Value;

constexpr double mib = 1024.0 * 1024.0;

struct Shape {
  const char* name;
  // The document of about `bytes` bytes, and the members its object keeps.
  std::string (*build)(std::size_t bytes, std::size_t& members);
};

std::string key(std::size_t i) { return "\"key" + std::to_string(i) + "\""; }

// Appends the member `key(n)`: `value` and counts it.
void add_member(std::string& text, std::size_t& n, const char* value) {
  if (n > 0) text += ',';
  text += key(n++);
  text += value;
}

// Distinct keys for half the size, then repeats of the last one.
std::string last_repeated(std::size_t bytes, std::size_t& members) {
  std::string text = "{";
  std::size_t n = 0;
  while (text.size() < bytes / 2) add_member(text, n, ":1");
  const std::string repeat = "," + key(n - 1) + ":2";
  while (text.size() < bytes) text += repeat;
  members = n;
  return text + "}";
}

// Distinct keys for half the size, then each of them once more, in order.
std::string all_repeated(std::size_t bytes, std::size_t& members) {
  std::string text = "{";
  std::size_t n = 0;
  while (text.size() < bytes / 2) add_member(text, n, ":1");
  for (std::size_t i = 0; i < n; ++i) text += "," + key(i) + ":2";
  members = n;
  return text + "}";
}

std::string distinct(std::size_t bytes, std::size_t& members) {
  std::string text = "{";
  std::size_t n = 0;
  while (text.size() < bytes) add_member(text, n, ":1");
  members = n;
  return text + "}";
}

}  // namespace

int main(int argc, char** argv) {
  const double largest = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (largest < 0.2 || rounds < 1) {
    std::fprintf(stderr, "usage: bench_json_parse [largest MiB, at least 0.2] [rounds]\n");
    return 2;
  }
  const ParseOptions keep_repeats{
      .refuses_repeat = [](const std::vector<std::string>&, const std::string&) { return false; }};
  const Shape shapes[] = {{"last key repeated", last_repeated},
                          {"every key repeated", all_repeated},
                          {"distinct keys", distinct}};
  std::vector<double> sizes = {0.2, 0.875, 1.75, largest};
  std::printf("load average: %s\n", hub::bench::load_average().c_str());
  bool sound = true;
  double worst = 0;
  for (const auto& shape : shapes) {
    double smallest_rate = 0;
    double largest_rate = 0;
    for (const double size : sizes) {
      std::size_t members = 0;
      const std::string text = shape.build(static_cast<std::size_t>(size * mib), members);
      std::vector<double> times;
      for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const auto parsed = hub::json::parse(text, keep_repeats);
        times.push_back(hub::bench::seconds_since(start));
        if (!parsed.ok() || !parsed->is_object() || parsed->size() != members) {
          std::fprintf(stderr, "%s, %.2f MiB: %s\n", shape.name, size,
                       parsed.ok() ? "wrong member count" : parsed.error().c_str());
          sound = false;
        }
      }
      const double per_mib = 1000 * hub::bench::median(times) / (static_cast<double>(text.size()) / mib);
      if (size == sizes.front()) smallest_rate = per_mib;
      largest_rate = per_mib;
      std::printf("%-20s %6.2f MiB, %8zu members: %8.2f ms/MiB\n", shape.name,
                  static_cast<double>(text.size()) / mib, members, per_mib);
    }
    const double ratio = largest_rate / smallest_rate;
    if (ratio > worst) worst = ratio;
    std::printf("%-20s time per MiB at %.2f MiB over 0.2 MiB: %.2f\n", shape.name, largest, ratio);
  }
  std::printf("worst ratio: %.2f (goal <= 2.00) %s\n", worst, worst <= 2.0 ? "met" : "NOT MET");
  return sound ? 0 : 1;
}
