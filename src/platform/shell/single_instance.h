// Single instance through a Unix socket in the private runtime folder.
//
// The first start binds `<folder>/instance.sock` and listens on a thread of its own ("hub-instance");
// a later start connects, hands over its working folder and arguments, waits for the acknowledgement
// and is told to exit with code 0. A lock file in the same folder serialises two starts that race.
// Only a peer of the same user id is heard. The server never calls back on the UI thread itself:
// the shell marshals its handler. It never blocks a start on a hung first instance for long: every
// read and the acknowledgement wait have a time-out.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "platform/shell/shell.h"

namespace hub::shell {

class SingleInstanceServer {
 public:
  using Handler = std::function<void(std::string cwd, std::vector<std::string> args)>;

  SingleInstanceServer(int listen_fd, std::filesystem::path socket_path);
  // Stops the listener thread and removes the socket.
  ~SingleInstanceServer();
  SingleInstanceServer(const SingleInstanceServer&) = delete;
  SingleInstanceServer& operator=(const SingleInstanceServer&) = delete;

  // Starts listening; the handler runs on the listener thread, once per later start. Call once.
  // Whatever one hand-over throws (the handler included) ends that hand-over only.
  void start(Handler handler);

 private:
  void serve(const std::stop_token& stop);
  // Accepts one waiting start and, when it is a sound hand-over of this user, acknowledges it and
  // hands it to the handler.
  void take_handover();

  int listen_fd_;
  int wake_fd_;
  std::filesystem::path socket_path_;
  Handler handler_;
  std::jthread thread_;
};

struct SingleInstance {
  InstanceRole role = InstanceRole::first;
  // Set when role is first.
  std::unique_ptr<SingleInstanceServer> server;
};

// Takes the slot in an already checked private folder. Fails with a sentence when the socket cannot
// be created, or when a running instance took the connection but did not acknowledge it.
Result<SingleInstance> acquire_single_instance(const std::filesystem::path& folder, const std::string& cwd,
                                               const std::vector<std::string>& args);

// The sentence when a running instance does not acknowledge a hand-over.
inline constexpr std::string_view instance_silent_sentence = "The running Ostrevan Hub did not answer.";

// Wire form of a hand-over (exposed for tests): magic, count, then length-prefixed texts.
std::string encode_handover(const std::string& cwd, const std::vector<std::string>& args);
// Reverse of encode_handover; none for anything malformed or over the limits.
std::optional<std::pair<std::string, std::vector<std::string>>> decode_handover(std::string_view bytes);

}  // namespace hub::shell
