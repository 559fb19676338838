/*
 * Scans the constant product table for a slug and builds the bundle's file name from the row
 * found.
 */
#include "engine/products.h"

#include <algorithm>

namespace hub::engine {

std::optional<Product> find_product(std::string_view slug) {
  const auto found = std::find_if(products.begin(), products.end(),
                                  [slug](const Product& product) { return product.slug == slug; });
  if (found == products.end()) return std::nullopt;
  return *found;
}

std::string product_display_name(std::string_view slug) {
  const auto product = find_product(slug);
  return std::string(product ? product->display_name : slug);
}

// GLIMMERFOX gives "Glimmer Fox.vst3"; an unknown slug still gets a name, "abc" giving "abc.vst3",
// so a result doesn't prove the product exists.
std::string bundle_file_name(std::string_view slug) { return product_display_name(slug) + ".vst3"; }

}  // namespace hub::engine
