// The beta archive download's bounds, seen from outside: a part served longer than its size is refused
// with the part sentence while no buffer ever holds more than the archive and one extra byte (this
// executable counts its allocations, support/allocation_watch.h), and a redirect is never followed: a
// plain-HTTP listener on loopback that counts its connections sees none, and an HTTPS target sees no
// request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "account/beta_download.h"
#include "account/beta_plan.h"
#include "beta_env.h"
#include "platform/net/listener.h"
#include "support/allocation_watch.h"

namespace hub::account {
namespace {

using test::Reply;

constexpr std::size_t part_size = 1'048'576;

// Four parts of 1 MiB, each a different byte.
std::string four_part_archive() {
  std::string archive;
  for (char c : {'a', 'b', 'c', 'd'}) archive += std::string(part_size, c);
  return archive;
}

// A plain-HTTP listener on 127.0.0.1 that accepts and counts every connection on its own thread.
class ConnectionCounter {
 public:
  ConnectionCounter() {
    auto opened = net::Listener::open_loopback(0, 16);
    if (!opened.ok()) throw std::runtime_error("no loopback listener: " + opened.error.message());
    listener_ = std::move(opened.value);
    port_ = listener_.port();
    thread_ = std::jthread([this](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        auto accepted = listener_.accept(std::nullopt, std::chrono::milliseconds(20),
                                         [&stop] { return stop.stop_requested(); });
        if (accepted.end == net::AcceptEnd::connection) ++count_;
      }
    });
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The connections accepted before one made now: the kernel hands queued connections out in order, so
  // once this one is counted, every earlier one is too.
  int connections_before_a_probe() {
    const int before = count_;
    auto probe = net::connect_loopback(port_);
    if (!probe.ok()) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count_ <= before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return count_ - 1;
  }

 private:
  net::Listener listener_;
  std::uint16_t port_ = 0;
  std::atomic<int> count_{0};
  std::jthread thread_;
};

class BetaDownloadBounds : public ::testing::Test {
 protected:
  BetaDownloadBounds() {
    world.beta.publish({.slug = test::beta_slug,
                        .release_id = test::beta_release_id,
                        .version = "3.0.0-beta",
                        .archive = four_part_archive(),
                        .part_count = 4,
                        .revision = 1,
                        .formats = {"vst3"},
                        .platforms = {"win"},
                        .name = {}});
    options = world.options();
  }

  engine::Download plan() {
    auto plan = prepare_beta_download(test::BetaWorld::job(), world.token, options);
    EXPECT_TRUE(plan.ok()) << plan.error();
    return plan.ok() ? *plan : engine::Download{};
  }

  test::BetaWorld world;
  BetaOptions options;
};

TEST_F(BetaDownloadBounds, APartServedLongerKeepsAtMostItsSizeAndOneByte) {
  struct Case {
    const char* name;
    std::function<void(Reply&)> last_part;
  };
  const std::vector<Case> cases{
      {"one byte longer, with Content-Length", [](Reply& r) { r.body += 'x'; }},
      {"one byte longer, chunked",
       [](Reply& r) {
         r.body += 'x';
         r.chunked = true;
       }},
      {"1 GiB long, with Content-Length", [](Reply& r) { r.repeat = 1024; }},
      {"1 GiB long, chunked",
       [](Reply& r) {
         r.repeat = 1024;
         r.chunked = true;
       }},
      {"1 GiB long, ended by closing the connection",
       [](Reply& r) {
         r.repeat = 1024;
         r.close_delimited = true;
       }},
  };
  // The last part's overflow would need the archive's buffer (the three parts before it and its own
  // bytes) to grow past the archive's size, one extra byte and the terminator.
  const std::size_t bound = 4 * part_size + 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.beta.script_storage({});
    const engine::Download download = plan();
    world.beta.script_storage([&c](std::size_t index, Reply& reply) {
      if (index == 3) c.last_part(reply);
    });
    test::reset_largest_allocation();
    auto archive = download_beta_archive(download, options);
    const std::size_t largest = test::largest_allocation();
    ASSERT_FALSE(archive.ok());
    EXPECT_EQ(archive.error(), beta_part_integrity_sentence);
    EXPECT_LE(largest, bound);
  }
}

TEST_F(BetaDownloadBounds, ThePartsOfOneArchiveTravelOnOneConnection) {
  const engine::Download download = plan();
  ASSERT_EQ(download.parts.size(), 4u);
  auto archive = download_beta_archive(download, options);
  ASSERT_TRUE(archive.ok()) << archive.error();
  EXPECT_EQ(*archive, four_part_archive());
  const auto requests = world.beta.storage_requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.remote_port, requests.front().remote_port) << request.path;
    EXPECT_EQ(request.header("Authorization"), "");
  }
}

TEST_F(BetaDownloadBounds, ARedirectIsNeverFollowed) {
  ConnectionCounter plain;
  ASSERT_EQ(plain.connections_before_a_probe(), 0);  // the counter counts: the probe was the first
  struct Case {
    const char* name;
    Reply answer;
  };
  const std::vector<Case> cases{
      {"a 302 to http", Reply::redirect(plain.url("/part"))},
      {"a 307 to http", Reply::redirect(plain.url("/part"), 307)},
      {"a 301 to http on localhost",
       Reply::redirect("http://localhost:" + std::to_string(plain.port()) + "/part", 301)},
      {"a 302 to https on the same server", Reply::redirect("/elsewhere/part")},
      {"a 308 to https on the site", Reply::redirect(world.site.url("/elsewhere/part"), 308)},
  };
  int probes = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.beta.script_storage({});
    const engine::Download download = plan();
    const std::size_t before = world.beta.storage_requests().size();
    world.beta.script_storage([&c](std::size_t index, Reply& reply) {
      if (index == 1) reply = c.answer;
    });
    auto archive = download_beta_archive(download, options);
    ASSERT_FALSE(archive.ok());
    EXPECT_EQ(archive.error(), private_download_failed_sentence);
    EXPECT_EQ(world.beta.storage_requests().size() - before, 2u);  // parts 0 and 1, none after
    EXPECT_EQ(plain.connections_before_a_probe(), probes);         // only the probes connected
    ++probes;
    EXPECT_EQ(world.accounts.server().requests("/elsewhere/part"), 0);
    EXPECT_EQ(world.site.requests("/elsewhere/part"), 0);
  }
}

}  // namespace
}  // namespace hub::account
