// Crash safety of installs and updates: the whole back end (hub-test-bridge runs the Hub's real assembly
// and setup) is killed with SIGKILL at random moments of an install or update into a custom folder,
// started again, and the plugin folder, installed.json and the history are checked after every round.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "platform/crypto/sha256.h"
#include "platform/json/json.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "zip_writer/zip_writer.h"

#include "demo_archives/demo_archives.h"

namespace hub {
namespace {

namespace fs = std::filesystem;

constexpr const char* slug = "QMX7ZA";
constexpr const char* bundle = "QMX7ZA.vst3";
constexpr int rounds = 8;

std::string catalog_for(const test::HttpsServer& site, const std::string& version,
                        const std::string& archive) {
  json::Value entry = {
      {"slug", slug},
      {"name", slug},
      {"blurb", "Mid-side mastering limiter."},
      {"version", version},
      {"downloads", {{"win", site.url(std::string("/downloads/hub/") + slug + "-win.zip")}}},
      {"artifacts", {{"win", {{"sha256", crypto::sha256_hex(archive)}, {"size_bytes", archive.size()}}}}},
      {"paid", false}};
  return json::Value{{"plugins", json::Value::array({entry})}}.dump();
}

// One run of the bridge as a child process, with its own environment.
class Bridge {
 public:
  Bridge(const test::TempDir& home, const test::HttpsServer& site) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      setenv("WINEPREFIX", (home / "wine").c_str(), 1);
      setenv("TMPDIR", (home / "tmp").c_str(), 1);
      setenv("OSTREVAN_HUB_SITE", site.base_url().c_str(), 1);
      setenv("OSTREVAN_HUB_CA_FILE", site.ca_file().c_str(), 1);
      execl(HUB_TEST_BRIDGE, HUB_TEST_BRIDGE, "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const auto colon = line.rfind(':');
    if (line.rfind("listening on 127.0.0.1:", 0) != 0 || colon == std::string::npos) {
      throw std::runtime_error("the bridge did not start: " + line);
    }
    port_ = std::stoi(line.substr(colon + 1));
  }
  ~Bridge() { kill_now(); }

  json::Value invoke(const std::string& command, const json::Value& args = json::Value::object()) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    auto response = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
    if (!response) throw std::runtime_error("no answer to " + command);
    auto answer = json::parse(response->body);
    if (!answer) throw std::runtime_error("not JSON: " + response->body);
    return *answer;
  }

  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;

 public:
  int port() const { return port_; }
};

// Reads the bridge's server-sent events on a thread of its own until stopped.
class EventStream {
 public:
  explicit EventStream(int port) : client_("127.0.0.1", port) {
    reader_ = std::thread([this] {
      client_.set_read_timeout(60, 0);
      client_.Get("/events", [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        buffer_.append(data, size);
        std::size_t end;
        while ((end = buffer_.find("\n\n")) != std::string::npos) {
          const std::string frame = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          if (frame.rfind("data: ", 0) == 0) {
            auto event = json::parse(frame.substr(6));
            if (event) events_.push_back(*event);
          }
        }
        changed_.notify_all();
        return !stopping_;
      });
    });
  }
  ~EventStream() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    client_.stop();
    reader_.join();
  }

  // Waits for an `install-queue` snapshot whose last job has the status; returns every event seen.
  std::vector<json::Value> wait_for_last_job(const std::string& status) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& event : events_) {
        if (event["event"] == "install-queue" && !event["payload"]["jobs"].empty() &&
            event["payload"]["jobs"].back()["status"] == status) {
          return true;
        }
      }
      return false;
    });
    return events_;
  }

 private:
  httplib::Client client_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string buffer_;
  std::vector<json::Value> events_;
  bool stopping_ = false;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The road of one install and one removal, driven through the bridge by commands and events only.
TEST(BridgeRoad, InstallAndUninstallThroughCommandsAndEvents) {
  test::TempDir home;
  fs::create_directories(home / "tmp");
  const fs::path plugins = home / "plugins";
  test::HttpsServer site;
  const std::string archive = demo::demo_archive(slug, "3.0.0");
  site.serve("/hub/catalog.json", test::Reply::with_body(catalog_for(site, "3.0.0", archive)));
  site.serve(std::string("/downloads/hub/") + slug + "-win.zip", test::Reply::with_body(archive));

  Bridge bridge(home, site);
  ASSERT_TRUE(bridge.invoke("set_install_location", {{"path", plugins.string()}}).contains("ok"));
  auto rows = bridge.invoke("list_plugins");
  ASSERT_EQ(rows["ok"].size(), 1u) << rows.dump();
  EXPECT_EQ(rows["ok"][0]["installed"], false);

  {
    EventStream events(bridge.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const json::Value request = {
        {"slug", slug}, {"name", slug}, {"action", "install"}, {"formats", {"vst3"}}, {"version", "3.0.0"}};
    ASSERT_TRUE(
        bridge.invoke("enqueue_install_jobs", {{"requests", json::Value::array({request})}}).contains("ok"));
    std::vector<std::string> phases;
    for (const auto& event : events.wait_for_last_job("succeeded")) {
      if (event["event"] == "install-queue") phases.push_back(event["payload"]["jobs"].back()["phase"]);
    }
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), "Queued");
    EXPECT_EQ(phases.back(), "Installed");
    EXPECT_NE(std::find(phases.begin(), phases.end(), "Extracting"), phases.end());
  }
  EXPECT_TRUE(fs::is_directory(plugins / bundle));
  rows = bridge.invoke("list_plugins");
  EXPECT_EQ(rows["ok"][0]["installed"], true) << rows.dump();
  EXPECT_EQ(rows["ok"][0]["ver"], "3.0.0") << rows.dump();

  {
    EventStream events(bridge.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const json::Value request = {{"slug", slug}, {"name", slug}, {"action", "uninstall"}};
    ASSERT_TRUE(
        bridge.invoke("enqueue_install_jobs", {{"requests", json::Value::array({request})}}).contains("ok"));
    const auto seen = events.wait_for_last_job("succeeded");
    ASSERT_FALSE(seen.empty());
  }
  EXPECT_FALSE(fs::exists(plugins / bundle));
}

TEST(CrashSafety, AKillAtAnyMomentLeavesOneCompleteCopyAndAReadableRecord) {
  test::TempDir home;
  fs::create_directories(home / "tmp");
  const fs::path plugins = home / "plugins";
  fs::create_directories(plugins);
  const std::array<std::string, 2> versions = {"3.0.0", "3.1.0"};
  std::map<std::string, std::string> digest_of_version;
  for (const auto& version : versions) {
    digest_of_version[crypto::sha256_hex(demo::demo_executable(slug, version))] = version;
  }

  test::HttpsServer site;
  {
    Bridge first(home, site);
    auto set = first.invoke("set_install_location", {{"path", plugins.string()}});
    ASSERT_TRUE(set.contains("ok")) << set.dump();
  }

  std::mt19937 random(20261216);
  std::optional<std::string> recorded;  // what installed.json held after the last check
  int interrupted = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string& version = versions[round % 2];
    const std::string archive = demo::demo_archive(slug, version);
    site.serve("/hub/catalog.json", test::Reply::with_body(catalog_for(site, version, archive)));
    auto download = test::Reply::with_body(archive);
    download.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 200)(random));
    site.serve(std::string("/downloads/hub/") + slug + "-win.zip", download);

    {
      Bridge bridge(home, site);
      const bool present = fs::exists(plugins / bundle);
      const json::Value request = {{"slug", slug},
                                   {"name", slug},
                                   {"action", present ? "update" : "install"},
                                   {"formats", {"vst3"}},
                                   {"version", version}};
      auto queued = bridge.invoke("enqueue_install_jobs", {{"requests", json::Value::array({request})}});
      ASSERT_TRUE(queued.contains("ok")) << queued.dump();
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
      bridge.kill_now();
    }

    // Exactly one complete copy: at the destination, or kept under its backup name.
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(plugins)) {
      const std::string name = entry.path().filename().string();
      if (name == bundle || name.rfind(std::string(".") + bundle + ".backup-", 0) == 0)
        copies.push_back(entry.path());
    }
    const bool ever_installed = recorded.has_value() || !copies.empty();
    if (ever_installed) {
      ASSERT_EQ(copies.size(), 1u) << "round " << round;
      const fs::path executable = copies[0] / "Contents" / "x86_64-win" / bundle;
      const std::string digest = crypto::sha256_hex(read_text(executable));
      ASSERT_TRUE(digest_of_version.contains(digest)) << "a partly copied bundle in round " << round;
    }

    Bridge after(home, site);
    const fs::path installed = home / "config" / "com.dadezazuz.hub" / "installed.json";
    if (fs::exists(installed)) {
      auto records = json::parse(read_text(installed));
      ASSERT_TRUE(records.ok()) << records.error();
      if (records->contains(slug)) {
        const std::string noted = (*records)[slug].get<std::string>();
        EXPECT_TRUE(noted == versions[0] || noted == versions[1]) << noted;
        recorded = noted;
      }
    }
    auto queue = after.invoke("get_install_queue");
    ASSERT_TRUE(queue.contains("ok")) << queue.dump();
    const auto& last = queue["ok"]["jobs"].back();
    const std::string status = last["status"].get<std::string>();
    if (status == "failed") {
      EXPECT_EQ(last["phase"], "Interrupted") << last.dump();
      ++interrupted;
    } else {
      // A job that the kill did not cut off ran to its end before the kill, or waits to run again.
      EXPECT_TRUE(status == "succeeded") << last.dump();
    }
    // Let the restarted bridge settle nothing new: the history holds no active job after a restart.
    for (const auto& job : queue["ok"]["jobs"]) EXPECT_NE(job["status"], "running");
    auto cleared = after.invoke("clear_install_history");
    ASSERT_TRUE(cleared.contains("ok")) << cleared.dump();
  }
  std::cout << "kills that cut a job off: " << interrupted << " of " << rounds << "\n";
}

}  // namespace
}  // namespace hub
