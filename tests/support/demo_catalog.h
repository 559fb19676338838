// A catalog of demo releases on a test site: each release's deterministic demo archive at
// /downloads/hub/<slug>-win.zip and /hub/catalog.json naming them with their digests and sizes, as the
// maker's site serves them. Test code only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "demo_archives/demo_archives.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json.h"
#include "support/https_server.h"

namespace hub::test {

struct DemoRelease {
  std::string slug;
  std::string version;
};

// `archives` replaces the demo archive of a slug.
inline void publish_demo_releases(HttpsServer& site, const std::vector<DemoRelease>& releases,
                                  const std::map<std::string, std::string>& archives = {}) {
  json::Value plugins = json::Value::array();
  for (const DemoRelease& release : releases) {
    const auto replaced = archives.find(release.slug);
    const std::string archive =
        replaced != archives.end() ? replaced->second : demo::demo_archive(release.slug, release.version);
    const std::string path = "/downloads/hub/" + release.slug + "-win.zip";
    site.serve(path, Reply::with_body(archive));
    plugins.push_back(
        {{"slug", release.slug},
         {"name", release.slug},
         {"blurb", "A demo plugin."},
         {"version", release.version},
         {"downloads", {{"win", site.url(path)}}},
         {"artifacts", {{"win", {{"sha256", crypto::sha256_hex(archive)}, {"size_bytes", archive.size()}}}}},
         {"paid", false}});
  }
  site.serve("/hub/catalog.json", Reply::with_body(json::Value{{"plugins", plugins}}.dump()));
}

// The request of the install wizard for `release`, in VST3.
inline json::Value install_request(const DemoRelease& release) {
  return {{"slug", release.slug},
          {"name", release.slug},
          {"action", "install"},
          {"formats", {"vst3"}},
          {"version", release.version}};
}

}  // namespace hub::test
