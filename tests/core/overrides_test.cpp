#include "core/overrides.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "hub/build_config.h"

namespace hub {
namespace {

TEST(Overrides, SiteOriginComesFromTheEnvironmentOnlyInTheTestConfiguration) {
  ::setenv("OSTREVAN_HUB_SITE", "https://127.0.0.1:8443/", 1);
  if constexpr (config::test_configuration) {
    EXPECT_EQ(site_origin(), "https://127.0.0.1:8443");
  } else {
    EXPECT_EQ(site_origin(), config::site_origin);
  }
  ::setenv("OSTREVAN_HUB_SITE", "", 1);
  EXPECT_EQ(site_origin(), config::site_origin);
  ::unsetenv("OSTREVAN_HUB_SITE");
  EXPECT_FALSE(test_override("OSTREVAN_HUB_SITE").has_value());
}

}  // namespace
}  // namespace hub
