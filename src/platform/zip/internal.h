// Sentences and helpers shared by the ZIP reader's own files; not part of its interface.
#pragma once

#include <string>
#include <string_view>

namespace hub::zip {

// An entry name fit for a sentence: control characters shown as "?".
std::string display_name(std::string_view name);
// `before` + the displayed name + `after`.
std::string entry_sentence(const char* before, std::string_view name, const char* after);
// "The plugin archive is damaged: {entry} does not match its recorded size or checksum."
std::string size_sentence(std::string_view name);
// "The plugin archive is damaged: {entry} cannot be decompressed."
std::string undecodable_sentence(std::string_view name);

}  // namespace hub::zip
