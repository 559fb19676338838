/*
 * Exercises how one process becomes the first instance and how later starts hand it their folder
 * and arguments. The order is fixed: ensure_private_folder yields the folder,
 * acquire_single_instance works in it, and a first result carries a server whose start method
 * takes the handler for hand-overs. A later acquire on the same folder returns handed_over with no
 * server, and its data reaches the handler, which passes it to the test through a promise. Both
 * sides live in one process here, each test with its own temporary folder.
 */
#include "platform/shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/shell/runtime_folder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hub::shell::acquire_single_instance;
using hub::shell::ensure_private_folder;
using hub::shell::InstanceRole;

// Uses lstat so that a symbolic link would report its own mode, not its target's. The mask drops
// the file type bits: 040700 for a folder becomes 0700.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(RuntimeFolder, PathFromTheEnvironment) {
  EXPECT_EQ(hub::shell::runtime_folder_path("com.dadezazuz.hub", "/run/user/1000", 1000),
            fs::path("/run/user/1000/com.dadezazuz.hub"));
  // Under /tmp, which users share, the user id becomes part of the name, so user 0 gets a folder
  // ending in -0 and user 42 one ending in -42.
  EXPECT_EQ(hub::shell::runtime_folder_path("com.dadezazuz.hub", std::nullopt, 0),
            fs::path("/tmp/com.dadezazuz.hub-0"));
  EXPECT_EQ(hub::shell::runtime_folder_path("com.dadezazuz.hub", "", 42),
            fs::path("/tmp/com.dadezazuz.hub-42"));
  // A relative value would depend on the working directory, so it counts as unset and the /tmp
  // form is used.
  EXPECT_EQ(hub::shell::runtime_folder_path("com.dadezazuz.hub", "relative/dir", 42),
            fs::path("/tmp/com.dadezazuz.hub-42"));
}

TEST(RuntimeFolder, CreatedPrivateAndCheckedWhenPresent) {
  hub::test::TempDir temp;
  const fs::path folder = temp / "instance";
  const auto made = ensure_private_folder(folder, ::getuid());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(mode_of(folder), 0700u);
  // The second call finds the folder already there and has to accept what the first call made.
  EXPECT_TRUE(ensure_private_folder(folder, ::getuid()).ok());
}

TEST(RuntimeFolder, RefusesWhatIsNotPrivate) {
  hub::test::TempDir temp;
  const fs::path open_folder = temp / "open";
  // The mode is set by chmod afterwards because the umask narrows the mode given at creation, and
  // the case needs exactly 0755.
  fs::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0755);
  const fs::path group_folder = temp / "group";
  fs::create_directory(group_folder);
  ::chmod(group_folder.c_str(), 0710);
  const fs::path target = temp / "target";
  // The target passes the check by itself, so the link case can be refused only for being a link.
  ASSERT_TRUE(ensure_private_folder(target, ::getuid()).ok());
  const fs::path link = temp / "link";
  fs::create_directory_symlink(target, link);
  const fs::path file = temp.write("file", "x");
  const fs::path owned = temp / "owned";
  ASSERT_TRUE(ensure_private_folder(owned, ::getuid()).ok());

  struct Case {
    fs::path folder;
    uid_t owner;
  };
  // The owned folder is correct except that the expected owner is one above the real user id. The
  // last case has no parent folder, which is refused rather than created along the way.
  const Case cases[] = {
      {open_folder, ::getuid()}, {group_folder, ::getuid()}, {link, ::getuid()},
      {file, ::getuid()},        {owned, ::getuid() + 1},    {temp / "no" / "parent", ::getuid()},
  };
  for (const auto& c : cases) {
    const auto checked = ensure_private_folder(c.folder, c.owner);
    ASSERT_FALSE(checked.ok()) << c.folder;
    EXPECT_EQ(checked.error(), hub::shell::private_folder_sentence(c.folder));
  }
  // Refused, never repaired.
  EXPECT_EQ(mode_of(open_folder), 0755u);
}

TEST(SingleInstance, ASecondStartHandsOverItsFolderAndArguments) {
  hub::test::TempDir temp;
  const auto folder = ensure_private_folder(temp / "rt", ::getuid());
  ASSERT_TRUE(folder.ok());
  auto first = acquire_single_instance(*folder, "/home/first", {"--first"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->role, InstanceRole::first);

  // A promise accepts one value only, so this handler serves exactly one hand-over.
  std::promise<std::pair<std::string, std::vector<std::string>>> received;
  first->server->start([&received](std::string cwd, std::vector<std::string> args) {
    received.set_value({std::move(cwd), std::move(args)});
  });

  // The space and the newline would split an argument if the message used either as a separator,
  // and C3 A9 is one UTF-8 character in two bytes.
  const std::vector<std::string> args = {"--from-login", "", "with space", "\xC3\xA9\n"};
  auto second = acquire_single_instance(*folder, "/home/second dir", args);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->role, InstanceRole::handed_over);
  EXPECT_EQ(second->server, nullptr);
  // Blocks until the handler has run, so the comparison needs no sleep.
  const auto [cwd, got] = received.get_future().get();
  EXPECT_EQ(cwd, "/home/second dir");
  EXPECT_EQ(got, args);
}

// A hand-over whose handler throws ends only that hand-over: the listener lives on and hears the next.
TEST(SingleInstance, AHandlerThatThrowsEndsOnlyItsHandover) {
  hub::test::TempDir temp;
  const auto folder = ensure_private_folder(temp / "rt", ::getuid());
  ASSERT_TRUE(folder.ok());
  auto first = acquire_single_instance(*folder, "/home/first", {});
  ASSERT_TRUE(first.ok()) << first.error();
  std::promise<std::vector<std::string>> received;
  first->server->start([&received](std::string, std::vector<std::string> args) {
    if (args == std::vector<std::string>{"std"}) throw std::runtime_error("the window is gone");
    // An int is not a std::exception, so a listener that caught only that type would let it escape
    // its thread and end the process.
    if (args == std::vector<std::string>{"other"}) throw 7;
    received.set_value(std::move(args));
  });
  // The order matters: "last" can arrive only if the listener outlived both throws. The sender is
  // told handed_over each time, even when the handler fails.
  for (const std::string arg : {"std", "other", "last"}) {
    SCOPED_TRACE(arg);
    auto later = acquire_single_instance(*folder, "/", {arg});
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(later->role, InstanceRole::handed_over);
  }
  EXPECT_EQ(received.get_future().get(), std::vector<std::string>{"last"});
}

TEST(SingleInstance, AStaleSocketIsTakenOver) {
  hub::test::TempDir temp;
  const auto folder = ensure_private_folder(temp / "rt", ::getuid());
  ASSERT_TRUE(folder.ok());
  {
    // A socket left by an instance that ended without removing it (as after a crash).
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first, so the copied path is followed by a null byte that std::copy does not write.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (*folder / "instance.sock").string();
    std::copy(path.begin(), path.end(), address.sun_path);
    // bind creates the socket file and close does not remove it, which leaves a path with nobody
    // listening.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto again = acquire_single_instance(*folder, "/", {});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->role, InstanceRole::first);
  // Once the first is gone its socket goes with it, and the next start is first again.
  again->server.reset();
  EXPECT_FALSE(fs::exists(*folder / "instance.sock"));
  auto third = acquire_single_instance(*folder, "/", {});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->role, InstanceRole::first);
}

TEST(SingleInstance, HandoverMessagesRoundTripAndRejectDamage) {
  // The explicit length, 3 + 1 + 4 = 8, keeps the bytes after the null; without it the string
  // would end at "nul".
  const std::vector<std::string> args = {"a", "", std::string("nul\0byte", 8)};
  const std::string wire = hub::shell::encode_handover("/cwd", args);
  const auto decoded = hub::shell::decode_handover(wire);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->first, "/cwd");
  EXPECT_EQ(decoded->second, args);
  // Stops one short of the full size, since the whole message is the one valid length.
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    EXPECT_FALSE(hub::shell::decode_handover(wire.substr(0, cut)).has_value()) << cut;
  }
  // The decoder must use up the message exactly, so even one extra byte is refused.
  EXPECT_FALSE(hub::shell::decode_handover(wire + "x").has_value());
  std::string huge_count = wire;
  huge_count[15] = '\xff';
  huge_count[16] = '\xff';
  EXPECT_FALSE(hub::shell::decode_handover(huge_count).has_value());
}

}  // namespace
