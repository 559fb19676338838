// ostrevan-demo-site: a stand-in for the maker's web site, so that a local run of the Hub shows a
// filled library and installs plugins without the maker's servers.
//
// Usage: ostrevan-demo-site [--port N] [--ca-out FILE] [--fail-once SLUG]... [--hub-updates DIR]
//                           [--update-pause MS] [--site-docs DIR] [--docs-delay MS] [--no-beta-grant]
//   --port N         listen on https://127.0.0.1:N; 0 (the default) lets the system pick a free port.
//   --ca-out FILE    also write the server's CA certificate (PEM) to FILE, for a launcher that wants
//                    it at a place of its own choosing; the file is left in place at exit.
//   --fail-once SLUG answer the first download of SLUG's archive with status 500 and the later ones
//                    normally, so that a test (or a person trying the activity panel) sees a real
//                    failed install that a retry then completes. May be given more than once.
//   --hub-updates DIR  serve DIR/latest.json as the Hub update feed and DIR/<name> at
//                    /downloads/hub/<name> (one path segment), read at each request, 404 when absent.
//                    Without it the feed names this Hub's own version and no platforms: up to date.
//   --update-pause MS pause each file served from DIR once, for MS milliseconds, after half its bytes,
//                    so that a download in progress can be seen.
//   --site-docs DIR  serve DIR/messages.json and DIR/known-issues.json as the announcements and the
//                    known issues (raw bytes, read at each request, 404 when absent) instead of the
//                    built-in ones.
//   --docs-delay MS  answer both documents only after MS milliseconds.
//   --no-beta-grant  the demo user holds no beta invitation, so its library lists the stable catalog
//                    only (the beta release is published all the same).
//   --help         print this usage and exit.
// Output: the first line is "listening on https://127.0.0.1:<port>", the second "ca file <path>" (the
// CA certificates that the Hub must trust: OSTREVAN_HUB_CA_FILE, with OSTREVAN_HUB_SITE set to the
// address of the first line, in a test-configuration build), the third "account service <address>"
// (OSTREVAN_HUB_ACCOUNT_URL), the fourth "beta key <base64>" (the Ed25519 key that the beta download
// plans are signed with, made at each start: OSTREVAN_HUB_BETA_PUBKEY). Runs until SIGINT or SIGTERM.
//
// The stand-in account service runs on a port of its own, so that a request sent to the wrong base
// fails; it knows two users: demo_user_email with demo_user_password, a partner of the site, and
// review_user_email (site_documents.h), whose partner application awaits review.
//
// It also serves beta distribution (support/beta_service.h): the beta API at /api/hub-beta on the site,
// the grants table and the archive storage on the account service's port. The demo user is granted
// demo_beta_slug, whose release comes in two parts (unless --no-beta-grant).
//
// Standard input takes one command per line, each answered with one line once it is in effect:
//   publish <SLUG> <version>  offer that version of a demo product (always with `artifacts`, since the
//                             pinned list knows only the pinned versions) and serve its archive;
//                             answers "published <SLUG> <version>"
//   offline / online          the catalog answers 503, or is served again; answers the command
//   resume                    a Hub update download paused by --update-pause goes on at once;
//                             answers "resumed"
//   hold-docs / release-docs  the announcements and the known issues are answered only once
//                             released (a request waiting meanwhile too); answers "holding docs" or
//                             "released docs"
//   anything else             changes nothing; answers "refused: <reason>"
// The end of standard input changes nothing.
//
// It serves /hub/catalog.json, a catalog of several products of the product table (the six pinned
// releases among them, some without `artifacts`, so the Hub's built-in list supplies their digests),
// and /downloads/hub/<slug>-win.zip, the deterministic demo archive of each release, the same bytes on
// every start and the same ones whose digests the build put into the pinned list. It also serves the
// announcements, the known issues and the partner summary (site_documents.h).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_archives/demo_archives.h"
#include "hub/build_config.h"
#include "platform/crypto/sha256.h"
#include "port_relay.h"
#include "site_documents.h"
#include "support/account_service.h"
#include "support/beta_service.h"
#include "support/https_server.h"

namespace {

constexpr std::string_view demo_user_email = "demo@ostrevan.test";
constexpr std::string_view demo_user_password = "demo-password";

// The demo beta release: a product of the lineup that the stable catalog does not carry.
constexpr std::string_view demo_beta_slug = "NIMBERGAST";
constexpr std::string_view demo_beta_release = "6e1b7f0a-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view demo_beta_version = "0.2.0-beta";

constexpr std::string_view usage =
    "usage: ostrevan-demo-site [--port N] [--ca-out FILE] [--fail-once SLUG]... [--hub-updates DIR] "
    "[--update-pause MS] [--site-docs DIR] [--docs-delay MS] [--no-beta-grant]\n";

// One release on the demo site.
struct DemoPlugin {
  std::string_view slug;
  std::string version;
  std::string_view blurb;
  bool with_artifacts;  // false: the catalog leaves `artifacts` out (pinned releases only)
  bool paid = false;
  std::string_view price = {};
};

// The six pinned releases (at their pinned versions) and a few others, which must carry `artifacts`.
const DemoPlugin demo_plugins[] = {
    {"TALVIRON", "1.0.1", "Tape-style saturation with a warm low end.", false},
    {"BXLM", "0.2.1", "Bus compressor with a sidechain filter.", true},
    {"PLVQ", "0.1.1", "Four-band dynamic equaliser.", false},
    {"FLWMT", "0.1.1", "Flowing modulation: chorus, flanger and phaser.", true},
    {"KRNQ", "1.0.1", "Transient shaper for drums.", true},
    {"ZVRNK", "0.1.1", "Granular reverb with freeze.", false},
    {"MORVANTE", "2.3.0", "Vintage channel strip.", true, true, "$49"},
    {"OSTREVANLAB", "0.9.4", "Experimental effects from the lab.", true},
    {"GLIMMERFOX", "1.4.2", "Shimmering delay with pitch feedback.", true, true, "$29"},
    {"QMX7ZA", "3.0.0", "Mid-side mastering limiter.", true},
};

std::optional<int> parse_port(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    return std::nullopt;
  return port;
}

std::string catalog_json(const std::string& origin, const std::vector<DemoPlugin>& releases) {
  nlohmann::ordered_json plugins = nlohmann::ordered_json::array();
  for (const auto& plugin : releases) {
    nlohmann::ordered_json entry;
    entry["slug"] = plugin.slug;
    entry["name"] = hub::demo::demo_display_name(plugin.slug);
    entry["blurb"] = plugin.blurb;
    entry["version"] = plugin.version;
    entry["downloads"] = {{"mac", nullptr},
                          {"win", origin + "/downloads/hub/" + std::string(plugin.slug) + "-win.zip"},
                          {"linux", nullptr}};
    if (plugin.with_artifacts) {
      const std::string archive = hub::demo::demo_archive(plugin.slug, plugin.version);
      entry["artifacts"] = {
          {"win", {{"sha256", hub::crypto::sha256_hex(archive)}, {"size_bytes", archive.size()}}}};
    }
    entry["paid"] = plugin.paid;
    if (plugin.paid) {
      entry["price"] = plugin.price;
      entry["buy_url"] = origin + "/plugins/" + std::string(plugin.slug);
    } else {
      entry["price"] = nullptr;
    }
    plugins.push_back(std::move(entry));
  }
  return nlohmann::ordered_json{{"plugins", plugins}}.dump(2) + "\n";
}

std::string archive_path(std::string_view slug) { return "/downloads/hub/" + std::string(slug) + "-win.zip"; }

hub::test::Reply archive_reply(const DemoPlugin& plugin) {
  hub::test::Reply archive =
      hub::test::Reply::with_body(hub::demo::demo_archive(plugin.slug, plugin.version));
  archive.content_type = "application/zip";
  return archive;
}

// A version as the catalog carries it: numbers separated by single dots.
bool plain_version(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.' || text.size() > 32) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' ? text[i + 1] == '.' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

// The catalog as it is now, and the commands of standard input that change it. Any thread.
class DemoSite {
 public:
  DemoSite(hub::test::HttpsServer& server, std::string origin,
           std::shared_ptr<hub::demo::DocumentHold> documents)
      : server_(server),
        origin_(std::move(origin)),
        documents_(std::move(documents)),
        releases_(std::begin(demo_plugins), std::end(demo_plugins)) {
    std::lock_guard lock(mutex_);
    serve_catalog();
  }

  // Carries out one line and prints its answer; false once the site has stopped.
  bool command(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    std::istringstream words(line);
    std::string verb;
    std::string slug;
    std::string version;
    std::string rest;
    words >> verb >> slug >> version >> rest;
    if (verb == "offline" || verb == "online") {
      if (!slug.empty()) return answer("refused: " + verb + " takes no arguments");
      offline_ = verb == "offline";
      serve_catalog();
      return answer(verb);
    }
    if (verb == "resume") {
      if (!slug.empty()) return answer("refused: resume takes no arguments");
      server_.end_stalls();
      return answer("resumed");
    }
    if (verb == "hold-docs" || verb == "release-docs") {
      if (!slug.empty()) return answer("refused: " + verb + " takes no arguments");
      if (verb == "hold-docs") {
        documents_->hold();
        return answer("holding docs");
      }
      documents_->release();
      return answer("released docs");
    }
    if (verb != "publish") return answer("refused: unknown command \"" + line + "\"");
    if (slug.empty() || version.empty() || !rest.empty()) {
      return answer("refused: publish takes a slug and a version");
    }
    const auto release = std::find_if(releases_.begin(), releases_.end(),
                                      [&](const DemoPlugin& plugin) { return plugin.slug == slug; });
    if (release == releases_.end()) return answer("refused: no demo product " + slug);
    if (!plain_version(version)) return answer("refused: a version is numbers separated by dots");
    release->version = version;
    release->with_artifacts = true;
    server_.serve(archive_path(release->slug), archive_reply(*release));
    serve_catalog();
    return answer("published " + slug + " " + version);
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    documents_->shut();
  }

 private:
  bool answer(const std::string& text) {
    std::cout << text << std::endl;
    return true;
  }

  void serve_catalog() {
    if (offline_) {
      server_.serve("/hub/catalog.json", hub::test::Reply::with_body("offline\n", 503));
      return;
    }
    hub::test::Reply catalog = hub::test::Reply::with_body(catalog_json(origin_, releases_));
    catalog.content_type = "application/json";
    server_.serve("/hub/catalog.json", std::move(catalog));
  }

  std::mutex mutex_;
  hub::test::HttpsServer& server_;
  const std::string origin_;
  const std::shared_ptr<hub::demo::DocumentHold> documents_;
  std::vector<DemoPlugin> releases_;
  bool offline_ = false;
  bool stopped_ = false;
};

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The Hub update feed and its files: the test's folder when given, else a feed that offers nothing.
void serve_hub_updates(hub::test::HttpsServer& server, const std::optional<std::filesystem::path>& folder,
                       std::chrono::milliseconds pause) {
  if (!folder) {
    const nlohmann::ordered_json feed = {{"version", std::string(hub::config::version)},
                                         {"notes", "This is the Hub you are running."},
                                         {"pub_date", "2026-01-01T00:00:00Z"},
                                         {"platforms", nlohmann::ordered_json::object()}};
    hub::test::Reply reply = hub::test::Reply::with_body(feed.dump(2) + "\n");
    reply.content_type = "application/octet-stream";
    server.serve("/downloads/hub/latest.json", reply);
    return;
  }
  auto paused = std::make_shared<std::mutex>();
  auto paused_names = std::make_shared<std::set<std::string>>();
  server.serve_prefix("/downloads/hub/", [folder = *folder, pause, paused,
                                          paused_names](const hub::test::ReceivedRequest& request) {
    const std::string name = request.path.substr(std::string_view("/downloads/hub/").size());
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      return hub::test::Reply::with_body("no such file\n", 404);
    }
    auto bytes = read_file(folder / name);
    if (!bytes) return hub::test::Reply::with_body("no such file\n", 404);
    hub::test::Reply reply = hub::test::Reply::with_body(std::move(*bytes));
    reply.chunk_size = 4096;
    if (name != "latest.json" && pause.count() > 0) {
      const std::lock_guard lock(*paused);
      if (paused_names->insert(name).second) {
        reply.stall_after = reply.body.size() / 2;
        reply.stall_for = pause;
      }
    }
    return reply;
  });
}

int run(int argc, char** argv) {
  int port = 0;
  std::optional<std::filesystem::path> ca_out;
  std::vector<std::string> fail_once;
  std::optional<std::filesystem::path> hub_updates;
  std::chrono::milliseconds update_pause{0};
  std::optional<std::filesystem::path> site_docs;
  std::chrono::milliseconds docs_delay{0};
  bool beta_grant = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help") {
      std::cout << usage;
      return 0;
    }
    if (argument == "--port" && i + 1 < argc) {
      const auto parsed = parse_port(argv[++i]);
      if (!parsed) {
        std::cerr << "ostrevan-demo-site: --port takes a number from 0 to 65535\n";
        return 2;
      }
      port = *parsed;
    } else if (argument == "--hub-updates" && i + 1 < argc) {
      hub_updates = argv[++i];
    } else if (argument == "--update-pause" && i + 1 < argc) {
      const auto parsed = parse_port(argv[++i]);
      if (!parsed) {
        std::cerr << "ostrevan-demo-site: --update-pause takes milliseconds from 0 to 65535\n";
        return 2;
      }
      update_pause = std::chrono::milliseconds(*parsed);
    } else if (argument == "--no-beta-grant") {
      beta_grant = false;
    } else if (argument == "--site-docs" && i + 1 < argc) {
      site_docs = argv[++i];
    } else if (argument == "--docs-delay" && i + 1 < argc) {
      const auto parsed = parse_port(argv[++i]);
      if (!parsed) {
        std::cerr << "ostrevan-demo-site: --docs-delay takes milliseconds from 0 to 65535\n";
        return 2;
      }
      docs_delay = std::chrono::milliseconds(*parsed);
    } else if (argument == "--ca-out" && i + 1 < argc) {
      ca_out = argv[++i];
    } else if (argument == "--fail-once" && i + 1 < argc) {
      const std::string_view slug = argv[++i];
      const bool known = std::any_of(std::begin(demo_plugins), std::end(demo_plugins),
                                     [&](const DemoPlugin& plugin) { return plugin.slug == slug; });
      if (!known) {
        std::cerr << "ostrevan-demo-site: --fail-once takes the slug of a demo product, not " << slug << "\n";
        return 2;
      }
      fail_once.emplace_back(slug);
    } else {
      std::cerr << usage;
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so that every thread inherits the mask and
  // sigwait below is the one place they arrive.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The stand-in answers the key this build sends. It outlives the site, whose partner summary reads
  // its tokens.
  hub::test::AccountService accounts{std::string(hub::config::account_publishable_key)};
  accounts.add_user(std::string(demo_user_email), std::string(demo_user_password));
  accounts.add_user(std::string(hub::demo::review_user_email), std::string(hub::demo::review_user_password));

  hub::test::HttpsServer server;
  // Beta distribution; its key pair lies in the site server's own temp folder.
  hub::test::BetaService beta(server, accounts, std::string(hub::config::account_publishable_key),
                              server.ca_file().parent_path() / "beta-keys");
  beta.publish({.slug = std::string(demo_beta_slug),
                .release_id = std::string(demo_beta_release),
                .version = std::string(demo_beta_version),
                .archive = hub::demo::demo_archive(demo_beta_slug, demo_beta_version),
                .part_count = 2,
                .revision = 1,
                .formats = {"vst3"},
                .platforms = {"win"},
                .name = hub::demo::demo_display_name(demo_beta_slug)});
  if (beta_grant) beta.grant(std::string(demo_user_email), std::string(demo_beta_slug));
  std::unique_ptr<hub::demo::PortRelay> relay;
  int public_port = server.port();
  if (port != 0) {
    relay = std::make_unique<hub::demo::PortRelay>(port, server.port());
    public_port = port;
  }
  const std::string origin = "https://127.0.0.1:" + std::to_string(public_port);

  auto documents = std::make_shared<hub::demo::DocumentHold>();
  auto site = std::make_shared<DemoSite>(server, origin, documents);
  for (const auto& plugin : demo_plugins) {
    hub::test::Reply archive = archive_reply(plugin);
    const std::string path = archive_path(plugin.slug);
    if (std::find(fail_once.begin(), fail_once.end(), plugin.slug) == fail_once.end()) {
      server.serve(path, std::move(archive));
      continue;
    }
    // Handlers are copied by the server, so the "already failed" mark lives behind a shared pointer.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    server.serve(path, [archive = std::move(archive), failed](const hub::test::ReceivedRequest&) {
      if (!failed->exchange(true)) return hub::test::Reply::with_body("demo failure\n", 500);
      return archive;
    });
  }

  // One file trusts both servers: the Hub takes a single extra CA file.
  std::filesystem::path ca_file = ca_out.value_or(server.ca_file().parent_path() / "trust.pem");
  {
    std::ofstream out(ca_file, std::ios::binary | std::ios::trunc);
    for (const auto& part : {server.ca_file(), accounts.ca_file()}) {
      std::ifstream in(part, std::ios::binary);
      out << in.rdbuf();
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + ca_file.string());
  }
  serve_hub_updates(server, hub_updates, update_pause);
  hub::demo::serve_site_documents(server, accounts, origin, site_docs, docs_delay, documents,
                                  std::string(demo_user_email));

  std::cout << "listening on " << origin << "\n"
            << "ca file " << ca_file.string() << "\n"
            << "account service " << accounts.base_url() << "\n"
            << "beta key " << beta.public_key() << "\n"
            << std::flush;

  // The reader may sit in a read when the signal comes: it is left behind, and the site, which it
  // shares, refuses every later command, so nothing reaches the server once it is going.
  std::thread([site] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!site->command(line)) return;
    }
  }).detach();

  int received = 0;
  sigwait(&stop_signals, &received);
  site->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "ostrevan-demo-site: " << error.what() << "\n";
    return 1;
  }
}
