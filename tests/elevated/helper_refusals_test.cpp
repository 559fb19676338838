// The helper's own refusals, one table: the helper runs in this process against a scripted Hub on a
// private listener, and each row states the helper's sentence and the last thing the Hub heard.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "elevated/framing.h"
#include "elevated/helper_process.h"
#include "elevated/plan_validation.h"
#include "elevated/protocol.h"
#include "elevated_env.h"
#include "engine/engine_env.h"
#include "platform/net/listener.h"
#include "support/temp_dir.h"

namespace hub::elevated {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both values are 64 hexadecimal digits, the form a nonce must have, so the rows that send
// other_nonce are refused for the mismatch and not for a malformed value.
const std::string helper_nonce(64, 'c');
const std::string other_nonce(64, 'd');

Scope install_scope(std::string slug) {
  return Scope{.slug = std::move(slug), .install = true, .vendor_folder = true};
}

// What the Hub hears next: a Message's state (with its error), or "closed" when the helper hung up.
std::string next_heard(int fd) {
  auto message = read_helper_message(fd);
  // A hang-up arrives as a read error with its own sentence. Other read errors keep their text, so
  // a timeout or a malformed message cannot pass for "closed".
  if (!message) return message.error() == connection_closed_sentence ? "closed" : message.error();
  // A refusal with state "rejected" and error "Unexpected uninstall payload" becomes "rejected:
  // Unexpected uninstall payload"; a message without an error gives its state alone, such as
  // "ready".
  return message->state + (message->error ? ": " + *message->error : "");
}

TEST(HelperRefusals, WhatTheHelperRefusesAndWhatItSaysBeforeItEnds) {
  struct Row {
    std::string name;
    Begin begin;
    // Left empty where the Begin itself is refused, since no "ready" follows it.
    std::optional<Operation> operation;  // sent after "ready"
    std::string sentence;                // the helper's
    std::string heard;                   // the last thing the Hub heard
  };
  // A plan without a source is a removal, which a scope with install = true does not cover.
  const Plan removal{.slug = "GRANVEK", .source = {}, .files = {}, .vendor_folder = true};
  // Rows with two faults also fix the order of the checks. The 23 scopes all repeat one slug, yet
  // the size sentence is expected; the removal with another nonce gets the handshake sentence, not
  // the scope one; and the sourceless plan that lists a file fails the plan rules before its scope
  // is considered.
  const std::vector<Row> rows{
      {"a Begin with another nonce",
       Begin{.nonce = other_nonce, .scopes = {install_scope("GRANVEK")}},
       {},
       "Invalid installer batch handshake",
       "closed"},
      {"a Begin with 23 scopes",
       Begin{.nonce = helper_nonce, .scopes = std::vector<Scope>(23, install_scope("GRANVEK"))},
       {},
       "Invalid installer batch size",
       "closed"},
      {"a Begin without scopes",
       Begin{.nonce = helper_nonce, .scopes = {}},
       {},
       "Invalid installer batch size",
       "closed"},
      {"a Begin with a repeated slug",
       Begin{.nonce = helper_nonce,
             .scopes = {install_scope("GRANVEK"), Scope{.slug = "GRANVEK", .install = false}}},
       {},
       "Invalid installer batch scope",
       "closed"},
      {"an Operation with another nonce", Begin{.nonce = helper_nonce, .scopes = {install_scope("GRANVEK")}},
       Operation{.nonce = other_nonce, .plan = removal}, "Invalid installer operation handshake", "closed"},
      {"a removal in an install scope", Begin{.nonce = helper_nonce, .scopes = {install_scope("GRANVEK")}},
       Operation{.nonce = helper_nonce, .plan = removal},
       "Operation is outside this approved install batch or was already used",
       "rejected: Operation is outside this approved install batch or was already used"},
      {"a plan the rules refuse", Begin{.nonce = helper_nonce, .scopes = {install_scope("GRANVEK")}},
       Operation{.nonce = helper_nonce,
                 .plan = Plan{.slug = "GRANVEK", .source = {}, .files = {{"a", std::string(64, '0')}}}},
       "Unexpected uninstall payload", "rejected: Unexpected uninstall payload"},
  };

  // One machine serves every row and is not rebuilt, so a change made in one row would also show
  // in the later ones.
  test::Machine machine;
  const fs::path target = machine.system_folder() / "Ostrevan" / "GRANVEK.vst3";
  test::write_tree(target, test::bundle_files("GRANVEK", "1"));
  ProtocolTimeouts timeouts;
  timeouts.helper_begin = 20s;
  timeouts.helper_idle = 20s;
  timeouts.helper_operation = 20s;
  timeouts.write = 20s;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir sockets;
    auto listener = net::Listener::open_private(sockets / "channel", "hub.sock");
    ASSERT_TRUE(listener.ok()) << listener.error.message();
    // run_helper blocks on its peer, so it needs its own thread while this one plays the Hub. If
    // an ASSERT returns early, the future's destructor waits for the helper, which the timeouts
    // above keep bounded.
    auto helper = std::async(std::launch::async, [&] {
      return run_helper(listener.value.socket_path().string(), helper_nonce, timeouts);
    });
    net::Accepted accepted = listener.value.accept(net::Clock::now() + 20s, 10ms);
    ASSERT_EQ(accepted.end, net::AcceptEnd::connection);
    Socket hub = std::move(accepted.stream);
    ASSERT_TRUE(configure_stream(hub.fd(), 20s, 20s).ok());
    // The hello must be read here, or it would be taken for the answer to the Begin.
    EXPECT_EQ(next_heard(hub.fd()), "hello");
    ASSERT_TRUE(write_helper_begin(hub.fd(), row.begin).ok());
    if (row.operation) {
      EXPECT_EQ(next_heard(hub.fd()), "ready");
      ASSERT_TRUE(write_helper_operation(hub.fd(), *row.operation).ok());
    }
    // What the helper sent before it ended stays readable on the socket, so the last message can
    // be checked after the join.
    const Result<void> ended = helper.get();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), row.sentence);
    EXPECT_EQ(next_heard(hub.fd()), row.heard);
    // A "rejected" message must still be followed by the hang-up; the other rows have already read
    // it.
    if (row.heard != "closed") {
      EXPECT_EQ(next_heard(hub.fd()), "closed");
    }
    // Nothing was touched.
    EXPECT_EQ(test::read_file(target / "Contents/x86_64-win/GRANVEK.vst3"), "MZ GRANVEK 1");
    // Staging and backup copies are dot-named siblings of the target, so an empty list means no
    // swap was left half done.
    EXPECT_TRUE(test::dot_entries(target.parent_path()).empty());
  }
}

}  // namespace
}  // namespace hub::elevated
