// libFuzzer target of the catalog reader: any bytes through the UTF-8 repair and the strict record
// reading, as fetch_catalog would see them. A catalog that reads must give rows whose JSON writes (the
// page receives it), and the repair must leave only valid UTF-8 behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/catalog.h"
#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Repairing twice changes nothing more.
  const std::string repaired = hub::replace_invalid_utf8(bytes);
  if (hub::replace_invalid_utf8(repaired) != repaired) std::abort();

  const auto catalog = hub::engine::parse_catalog(bytes);
  if (!catalog.ok()) {
    if (catalog.error().empty()) std::abort();  // every refusal says why
    return 0;
  }
  for (const auto& plug : catalog->plugins) {
    const hub::engine::PluginRow row{.slug = plug.slug,
                                     .name = plug.name,
                                     .blurb = plug.blurb,
                                     .ver = plug.version,
                                     .paid = plug.paid,
                                     .price = plug.price,
                                     .buy_url = plug.buy_url};
    if (!hub::json::dump_compact(hub::engine::to_json(row)).ok()) std::abort();
  }
  return 0;
}
