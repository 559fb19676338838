// libFuzzer target of the helper protocol's line reading and record parsing: the input is a stream of
// lines (its first byte picks how many bytes the stream delivers at a time). Every line is read as a
// Begin, an Operation and a Message; a record that reads must write back and read again unchanged, and
// its plan and scopes go through validation. Every refusal must carry a sentence.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "elevated/framing.h"
#include "elevated/plan_validation.h"
#include "elevated/protocol.h"

namespace {

using namespace hub::elevated;

template <class Result>
void require_sentence(const Result& result) {
  if (!result.ok() && result.error().empty()) abort();
}

// A record that reads must survive a write and a second read unchanged.
template <class Record, class Parse>
void round_trip(const Record& record, Parse parse) {
  const auto line = encode_line(record);
  if (!line.ok()) {
    if (line.error().empty()) abort();
    return;  // e.g. longer than the limit once written compactly
  }
  if (line->empty() || line->back() != '\n') abort();
  const auto again = parse(std::string_view(*line).substr(0, line->size() - 1));
  if (!again.ok() || !(*again == record)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  // A small limit as well as the real one, so that the size refusal is reached by short inputs.
  const std::size_t limit = (data[0] & 0x80) != 0 ? 64 : max_line_bytes;
  MemorySource source(bytes, chunk);
  std::size_t before = source.rest().size();
  while (true) {
    const auto line = read_line_from(source, limit);
    require_sentence(line);
    if (!line.ok()) break;
    // A line ends at its line feed: exactly the line and one byte were taken.
    if (before - source.rest().size() != line->size() + 1) abort();
    if (line->find('\n') != std::string::npos || line->size() > limit) abort();
    before = source.rest().size();

    const auto begin = parse_begin_line(*line);
    require_sentence(begin);
    if (begin.ok()) {
      round_trip(*begin, parse_begin_line);
      require_sentence(validate_batch_scopes(begin->scopes));
    }
    const auto operation = parse_operation_line(*line);
    require_sentence(operation);
    if (operation.ok()) {
      round_trip(*operation, parse_operation_line);
      require_sentence(validate_install_plan(operation->plan));
    }
    const auto message = parse_message_line(*line);
    require_sentence(message);
    if (message.ok()) round_trip(*message, parse_message_line);
    // One line is at most one kind of record: their required keys exclude each other.
    if (begin.ok() + operation.ok() + message.ok() > 1) abort();
  }
  return 0;
}
