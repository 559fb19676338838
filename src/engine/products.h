// The table of the maker's products that the Hub manages: slug, display name and the bundle file
// name built from it. A constant compiled into the program; pure lookups, any thread, never failing.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace hub::engine {

struct Product {
  std::string_view slug;          // upper-case ASCII letters and digits
  std::string_view display_name;  // names the bundle file; may differ from the slug in case or spacing
};

inline constexpr std::array<Product, 22> products{{
    {"TALVIRON", "TALVIRON"},
    {"BXLM", "BXLM"},
    {"KRNQ", "KRNQ"},
    {"FLWMT", "FLWMT"},
    {"ZVRNK", "ZVRNK"},
    {"PLVQ", "PLVQ"},
    {"QMX7ZA", "QMX7ZA"},
    {"MORVANTE", "Morvante"},
    {"BELTRISON", "Beltrison"},
    {"OSTREVANLAB", "Ostrevan Lab"},
    {"GRANVEK", "GRANVEK"},
    {"DUNVAREST", "DUNVAREST"},
    {"KAVLUN", "KAVLUN"},
    {"NIMBERGAST", "Nimbergast"},
    {"GLIMMERFOX", "Glimmer Fox"},
    {"RUNDAVEL", "Rundavel"},
    {"QUILMO", "Quilmo"},
    {"PIVOTOWL", "Pivot Owl"},
    {"SORVELIN", "Sorvelin"},
    {"TUMBRELL", "Tumbrell"},
    {"FENNIMORA", "FENNImora"},
    {"WISPERON", "Wisperon"},
}};

// The slugs in table order: the elevated installer's check that a scope or plan names a known product.
inline constexpr std::array<std::string_view, products.size()> product_slugs = [] {
  std::array<std::string_view, products.size()> slugs{};
  for (std::size_t i = 0; i < products.size(); ++i) slugs[i] = products[i].slug;
  return slugs;
}();

// The row whose slug equals `slug` byte for byte (case-sensitive), or none.
std::optional<Product> find_product(std::string_view slug);

// The display name of a known slug; any other text (a lower-case slug, the empty text) unchanged.
std::string product_display_name(std::string_view slug);

// product_display_name(slug) followed by ".vst3": the last path component of every bundle path.
std::string bundle_file_name(std::string_view slug);

}  // namespace hub::engine
