/*
 * Checks the product table and the lookups built on it: the display name and bundle file name a
 * slug yields, and the properties the table keeps as a whole. A parameterized suite sends one slug
 * at a time through both name functions, hits and misses alike. Two plain tests walk the table
 * itself, pinning its size, its ends and its agreement with the separate slug list.
 */
#include "engine/products.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace hub::engine {
namespace {

struct NameCase {
  std::string slug;
  std::string display_name;
  std::string bundle;
};

class ProductNames : public testing::TestWithParam<NameCase> {};

// A hit swaps the slug for its display name and the bundle name adds .vst3 to that. A miss passes
// the slug through, so the empty slug yields just ".vst3".
TEST_P(ProductNames, DisplayAndBundleName) {
  const auto& c = GetParam();
  EXPECT_EQ(product_display_name(c.slug), c.display_name);
  EXPECT_EQ(bundle_file_name(c.slug), c.bundle);
}

INSTANTIATE_TEST_SUITE_P(Table, ProductNames,
                         testing::Values(NameCase{"OSTREVANLAB", "Ostrevan Lab", "Ostrevan Lab.vst3"},
                                         NameCase{"GLIMMERFOX", "Glimmer Fox", "Glimmer Fox.vst3"},
                                         NameCase{"PIVOTOWL", "Pivot Owl", "Pivot Owl.vst3"},
                                         NameCase{"FENNIMORA", "FENNImora", "FENNImora.vst3"},
                                         NameCase{"MORVANTE", "Morvante", "Morvante.vst3"},
                                         NameCase{"GRANVEK", "GRANVEK", "GRANVEK.vst3"},
                                         NameCase{"BXLM", "BXLM", "BXLM.vst3"},
                                         NameCase{"QMX7ZA", "QMX7ZA", "QMX7ZA.vst3"},
                                         // Outside the table: returned unchanged, matched byte for byte.
                                         NameCase{"ostrevanlab", "ostrevanlab", "ostrevanlab.vst3"},
                                         NameCase{"Morvante", "Morvante", "Morvante.vst3"},
                                         NameCase{"UNKNOWN", "UNKNOWN", "UNKNOWN.vst3"},
                                         NameCase{"OSTREVANLAB ", "OSTREVANLAB ", "OSTREVANLAB .vst3"},
                                         NameCase{"", "", ".vst3"}));

TEST(Products, TableInvariants) {
  ASSERT_EQ(products.size(), 22u);
  std::set<std::string_view> slugs;
  int same_as_slug = 0;
  for (const auto& product : products) {
    // insert reports false in second when the slug is already in the set, which is how a duplicate
    // shows up.
    EXPECT_TRUE(slugs.insert(product.slug).second) << product.slug;
    for (const char c : product.slug)
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << product.slug;
    if (product.slug == product.display_name) ++same_as_slug;
  }
  // This count and the 22 above are tied to the table's contents, so adding, removing or renaming
  // a product can mean updating them.
  EXPECT_EQ(same_as_slug, 10);
  EXPECT_EQ(products.front().slug, "TALVIRON");
  EXPECT_EQ(products.back().slug, "WISPERON");
}

TEST(Products, SlugListIsTheTableOrder) {
  // Fatal on a mismatch, because the loop indexes both lists with one counter.
  ASSERT_EQ(product_slugs.size(), products.size());
  for (std::size_t i = 0; i < products.size(); ++i) EXPECT_EQ(product_slugs[i], products[i].slug);
  EXPECT_TRUE(find_product("KAVLUN").has_value());
  EXPECT_FALSE(find_product("kavlun").has_value());
}

}  // namespace
}  // namespace hub::engine
