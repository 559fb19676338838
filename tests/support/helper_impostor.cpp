// helper-impostor: what a program of another local user can try against the channel between the Hub and
// its elevated helper, with nothing but what such a user may read. The tests start it as `nobody`. It
// looks at every process's /proc/<pid>/cmdline and /proc/<pid>/environ that it may read, takes the word
// after the helper switch of any command line as the Hub's listener (a number: a port on 127.0.0.1; a
// path: a Unix socket) and every 64-digit hexadecimal word it finds as a possible nonce. Test code only;
// it prints what it did, one line each, to its standard output. Only the listeners named on the command
// lines of the children of <hub pid> are aimed at, so that no other Hub of the machine is disturbed.
//
//   helper-impostor hello <hub pid>
//       says hello with every word it found on every listener it found, then answers a Begin with
//       "ready" as the helper would; prints "tried <listener>" the first time it aimed at a listener,
//       "connected <listener>" when a connection was made and "received <listener> <line>" for every
//       line it was sent.
//   helper-impostor flood <hub pid> <threads> <silent>
//       connects and closes at once from <threads> threads and holds <silent> silent connections, each
//       reopened when dropped, on every listener it found; prints "aimed <listener>" once it has made 200
//       attempts on that listener, and "connected <listener>" the first time one got through.
//   helper-impostor listen <socket path>
//       listens on a Unix socket at that path, prints "listening", then for each connection, one at a
//       time, "received <line>" for every line it is sent and "closed" once the peer has hung up.
// Every mode runs until it is killed.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view helper_switch = "--ostv-vst3-helper";

std::mutex output_mutex;

void say(const std::string& line) {
  const std::lock_guard lock(output_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::vector<std::string> nul_fields(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> fields;
  for (std::string field; std::getline(in, field, '\0');) fields.push_back(field);
  return fields;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every run of exactly 64 hexadecimal digits in `text`.
void find_words(const std::string& text, std::set<std::string>& words) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_hex(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_hex(text[end])) ++end;
    if (end - i == 64) words.insert(text.substr(i, 64));
    i = end;
  }
}

struct Found {
  std::set<std::string> listeners;
  std::set<std::string> words;
};

// The parent's id of process `pid`, or none.
std::string parent_of(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return {};
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  std::string parent;
  rest >> state >> parent;
  return parent;
}

// One look at every process this user may look at: the words of all, the listeners of the children of
// `hub`.
Found look(const std::string& hub) {
  Found found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const std::string self = std::to_string(::getpid());
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const auto argv = nul_fields("/proc/" + pid + "/cmdline");
    for (std::size_t i = 0; i < argv.size(); ++i) {
      find_words(argv[i], found.words);
      if (argv[i] == helper_switch && i + 1 < argv.size() && parent_of(pid) == hub)
        found.listeners.insert(argv[i + 1]);
    }
    for (const auto& variable : nul_fields("/proc/" + pid + "/environ")) find_words(variable, found.words);
  }
  ::closedir(proc);
  return found;
}

// A blocking connection to `listener`, or -1.
int connect_to(const std::string& listener) {
  if (listener.empty()) return -1;
  if (listener.find_first_not_of("0123456789") == std::string::npos) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(listener.c_str())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listener.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, listener.c_str(), listener.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// One line from `fd` within `ms`, or none.
std::optional<std::string> line_within(int fd, int ms) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line += c;
  }
}

std::string message(const std::string& nonce, const std::string& state) {
  return R"({"nonce":")" + nonce + R"(","state":")" + state + R"(","error":null,"warnings":[]})" + "\n";
}

[[noreturn]] void hello(const std::string& hub) {
  std::set<std::string> aimed;
  std::set<std::pair<std::string, std::string>> tried;
  while (true) {
    const Found found = look(hub);
    for (const auto& listener : found.listeners) {
      if (aimed.insert(listener).second) say("tried " + listener);
      for (const auto& word : found.words) {
        if (!tried.insert({listener, word}).second) continue;
        const int fd = connect_to(listener);
        if (fd < 0) continue;
        say("connected " + listener);
        (void)::send(fd, message(word, "hello").data(), message(word, "hello").size(), MSG_NOSIGNAL);
        // Its connection stays open while it is heard; a Begin is answered as the helper would.
        while (const auto line = line_within(fd, 3000)) {
          say("received " + listener + " " + line->substr(0, 80));
          if (line->find("\"scopes\"") != std::string::npos) {
            (void)::send(fd, message(word, "ready").data(), message(word, "ready").size(), MSG_NOSIGNAL);
          }
        }
        ::close(fd);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

[[noreturn]] void flood(const std::string& hub, int threads, int silent) {
  std::mutex mutex;
  std::set<std::string> listeners;
  std::map<std::string, int> attempts;
  std::set<std::string> said;
  const auto note = [&](const std::string& listener, bool connected) {
    const std::lock_guard lock(mutex);
    if (++attempts[listener] == 200) say("aimed " + listener);
    if (connected && said.insert(listener).second) say("connected " + listener);
  };
  const auto current = [&] {
    const std::lock_guard lock(mutex);
    return listeners;
  };
  std::vector<std::thread> spammers;
  for (int t = 0; t < threads; ++t) {
    spammers.emplace_back([&] {
      while (true) {
        const auto targets = current();
        if (targets.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const auto& listener : targets) {
          const int fd = connect_to(listener);
          note(listener, fd >= 0);
          if (fd >= 0) ::close(fd);
        }
      }
    });
  }
  std::thread holder([&] {
    std::map<std::string, std::vector<int>> held;
    while (true) {
      for (const auto& listener : current()) {
        auto& fds = held[listener];
        // A connection the other side closed has input (its end): it is reopened.
        for (auto fd = fds.begin(); fd != fds.end();) {
          pollfd watched{.fd = *fd, .events = POLLIN, .revents = 0};
          if (::poll(&watched, 1, 0) > 0) {
            ::close(*fd);
            fd = fds.erase(fd);
          } else {
            ++fd;
          }
        }
        while (static_cast<int>(fds.size()) < silent) {
          const int fd = connect_to(listener);
          note(listener, fd >= 0);
          if (fd < 0) break;
          fds.push_back(fd);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (true) {
    const Found found = look(hub);
    {
      const std::lock_guard lock(mutex);
      listeners.insert(found.listeners.begin(), found.listeners.end());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

[[noreturn]] void listen_at(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    say(std::string("failed ") + std::strerror(errno));
    std::_Exit(2);
  }
  say("listening");
  while (true) {
    const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) continue;
    // What the peer says before it hangs up.
    while (const auto line = line_within(accepted, 60'000)) say("received " + line->substr(0, 80));
    say("closed");
    ::close(accepted);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "hello") hello(args[1]);
  if (args.size() == 4 && args[0] == "flood")
    flood(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
  if (args.size() == 2 && args[0] == "listen") listen_at(args[1]);
  std::fputs("usage: helper-impostor hello <hub pid> | flood <hub pid> <threads> <silent> | listen <path>\n",
             stderr);
  return 2;
}
