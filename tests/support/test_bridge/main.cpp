// hub-test-bridge: the Hub's real assembly and setup on the headless shell, with the page bridge exposed
// over HTTP on 127.0.0.1 only, so page tests can drive the real back end from a browser. Never installed.
//
//   hub-test-bridge --port N      (0 picks a free port; the first line of standard output is
//                                  "listening on 127.0.0.1:<port>")
//   POST /invoke/<command>        body: the arguments object (Content-Type: application/json)
//                                 answer 200 {"ok": <result>} or {"error": "<sentence>"}
//   GET  /events                  server-sent events, each `data: {"event": "<name>", "payload": <json>}`
//   GET  /bridge/version          {"version": "<the Hub's version>"} (what app.getVersion() gives)
//   POST /bridge/pick-folder      body {"path": "<folder>"|null}: the folder picker's next answer (null:
//                                 cancelled); answers {"ok": null}. Without one queued the picker cancels.
//   GET  /bridge/opened-folders   {"folders": [...]}: every folder the Hub asked the shell to open, in order
//   GET  /bridge/revealed         {"revealed": [<path>, ...]}: every item that reveal_cleanup_copy showed
//   GET  /bridge/opened           {"opened": [<address>, ...]}: every address the Hub itself opened in the
//                                 browser (the Google sign-in's authorization address), in order
//   POST /bridge/tray-item        body {"id": "<menu item>"}: the user picks that tray menu item
//
//   --tray                        a tray host is present (the fake tray of the headless shell)
//   --executable PATH             the executable that start at login names and beside which it looks
//                                 for `uninstall`; the elevated helper still starts the real one
//   GET  /<path>                  the embedded page, as the window serves it
//
// Started with the helper switch (the Hub launches the running executable for a protected install), it
// is the elevated helper, exactly as the Hub's own executable would be.
//
// /invoke and /bridge/pick-folder take only a JSON body and a Host of exactly 127.0.0.1:<port>, so no
// other web page can drive them. It reads the same build settings and environment overrides as the Hub, and
// warns on standard error when XDG_CONFIG_HOME is unset (it then uses the real application-data folder).
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/assembly.h"
#include "app/helper_entry.h"
#include "context/app_context.h"
#include "platform/shell/assets.h"
#include "platform/shell/headless_shell.h"

namespace {

using hub::json::Value;

// Fans the shell's events out to every open /events stream.
class EventBroker {
 public:
  struct Subscriber {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> pending;
  };

  std::shared_ptr<Subscriber> subscribe() {
    auto subscriber = std::make_shared<Subscriber>();
    std::lock_guard lock(mutex_);
    subscribers_.push_back(subscriber);
    return subscriber;
  }

  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(mutex_);
    subscribers_.remove(subscriber);
  }

  void publish(const std::string& name, const std::string& payload_json) {
    // The payload is already JSON; build the frame's object around it without re-parsing.
    const std::string frame = "data: {\"event\":" + Value(name).dump() +
                              ",\"payload\":" + (payload_json.empty() ? std::string("null") : payload_json) +
                              "}\n\n";
    std::lock_guard lock(mutex_);
    for (const auto& subscriber : subscribers_) {
      {
        std::lock_guard inner(subscriber->mutex);
        subscriber->pending.push_back(frame);
      }
      subscriber->wake.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
};

bool json_content_type(const httplib::Request& request) {
  const std::string type = request.get_header_value("Content-Type");
  return type == "application/json" || type.rfind("application/json;", 0) == 0;
}

void answer_json(httplib::Response& response, const Value& body, int status = 200) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto helper_exit = hub::app::run_helper_entry(std::vector<std::string>(argv, argv + argc))) {
    return *helper_exit;
  }
  int port = 0;
  bool tray = false;
  std::optional<std::filesystem::path> login_executable;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    if (argument == "--executable" && i + 1 < argc) login_executable = argv[++i];
    if (argument == "--tray") tray = true;
  }
  if (std::getenv("XDG_CONFIG_HOME") == nullptr) {
    std::cerr << "hub-test-bridge: XDG_CONFIG_HOME is unset; using the real application-data folder\n";
  }

  auto context = hub::context::build_app_context(hub::context::product_assets());
  if (!context) {
    std::cerr << "hub-test-bridge: " << context.error() << "\n";
    return 1;
  }
  hub::shell::HeadlessShell shell(context->shell_options());
  shell.set_tray_host(tray);
  auto assembly = hub::app::assemble(shell, *context, hub::AppData::resolve(), {});
  if (!assembly) {
    std::cerr << "hub-test-bridge: " << assembly.error() << "\n";
    return 1;
  }

  (*assembly)->app.login_executable = login_executable;

  EventBroker broker;
  shell.set_event_observer([&broker](const hub::shell::HeadlessShell::Event& event) {
    broker.publish(event.name, event.payload_json);
  });

  httplib::Server server;
  const int bound =
      port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "hub-test-bridge: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  const std::string expected_host = "127.0.0.1:" + std::to_string(bound);

  // The checks of every request that drives the Hub; false when the answer has been set.
  const auto accepted = [&expected_host](const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value("Host") != expected_host) {
      answer_json(response, Value{{"error", "Requests must come from 127.0.0.1."}}, 403);
      return false;
    }
    if (!json_content_type(request)) {
      answer_json(response, Value{{"error", "Send the arguments as application/json."}}, 415);
      return false;
    }
    return true;
  };

  server.Post(
      R"(/invoke/([A-Za-z0-9_]+))", [&](const httplib::Request& request, httplib::Response& response) {
        if (!accepted(request, response)) return;
        auto answer = shell.page_invoke(request.matches[1], request.body.empty() ? "{}" : request.body).get();
        if (!answer.ok) {
          answer_json(response, Value{{"error", answer.text}});
          return;
        }
        auto result = hub::json::parse(answer.text);
        answer_json(response, result ? Value{{"ok", *result}} : Value{{"error", result.error()}});
      });

  server.Get("/events", [&](const httplib::Request&, httplib::Response& response) {
    auto subscriber = broker.subscribe();
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "text/event-stream",
        [subscriber](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(subscriber->mutex);
          subscriber->wake.wait_for(lock, std::chrono::seconds(1),
                                    [&] { return !subscriber->pending.empty(); });
          if (subscriber->pending.empty()) {
            lock.unlock();
            // A comment line keeps the stream alive and finds out when the reader has gone.
            return sink.write(": ping\n\n", 8);
          }
          std::string frames;
          while (!subscriber->pending.empty()) {
            frames += subscriber->pending.front();
            subscriber->pending.pop_front();
          }
          lock.unlock();
          return sink.write(frames.data(), frames.size());
        },
        [&broker, subscriber](bool) { broker.unsubscribe(subscriber); });
  });

  server.Post("/bridge/pick-folder", [&](const httplib::Request& request, httplib::Response& response) {
    if (!accepted(request, response)) return;
    const auto body = hub::json::parse(request.body);
    if (body && body->is_object() && body->contains("error") && (*body)["error"].is_string()) {
      shell.queue_folder_failure((*body)["error"].get<std::string>());
      answer_json(response, Value{{"ok", nullptr}});
      return;
    }
    const Value* path = body && body->is_object() && body->contains("path") ? &(*body)["path"] : nullptr;
    if (path == nullptr || !(path->is_null() || path->is_string())) {
      answer_json(response, Value{{"error", "Send {\"path\": text or null} or {\"error\": text}."}}, 400);
      return;
    }
    shell.queue_folder_answer(path->is_null() ? std::nullopt
                                              : std::optional<std::string>(path->get<std::string>()));
    answer_json(response, Value{{"ok", nullptr}});
  });

  server.Get("/bridge/opened-folders", [&](const httplib::Request&, httplib::Response& response) {
    answer_json(response, Value{{"folders", shell.opened_folders()}});
  });

  server.Post("/bridge/tray-item", [&](const httplib::Request& request, httplib::Response& response) {
    if (!accepted(request, response)) return;
    const auto body = hub::json::parse(request.body);
    if (!body || !body->is_object() || !body->contains("id") || !(*body)["id"].is_string()) {
      answer_json(response, Value{{"error", "Send {\"id\": text}."}}, 400);
      return;
    }
    shell.pick_tray_item((*body)["id"].get<std::string>());
    answer_json(response, Value{{"ok", nullptr}});
  });

  server.Get("/bridge/version", [&](const httplib::Request&, httplib::Response& response) {
    answer_json(response, Value{{"version", shell.page_version()}});
  });

  server.Get("/bridge/opened", [&](const httplib::Request&, httplib::Response& response) {
    answer_json(response, Value{{"opened", shell.opened_urls()}});
  });

  server.Get("/bridge/revealed", [&](const httplib::Request&, httplib::Response& response) {
    answer_json(response, Value{{"revealed", shell.revealed_items()}});
  });

  const hub::shell::AssetTable& assets = *context->assets;
  const hub::shell::GeneratedFiles generated = context->shell_options().generated_files;
  server.Get(R"(/.*)", [&assets, &generated](const httplib::Request& request, httplib::Response& response) {
    auto served = hub::shell::resolve_request(assets, generated, request.path);
    if (!served) {
      response.status = 404;
      return;
    }
    response.set_content(served->bytes, served->content_type);
  });

  std::cout << "listening on " << expected_host << std::endl;
  std::thread listener([&server] { server.listen_after_bind(); });
  const int code = hub::app::run_loop(**assembly);
  server.stop();
  listener.join();
  return code;
}
