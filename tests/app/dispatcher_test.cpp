/*
 * Checks how a command call travels from text to answer: the arguments are read, a row is looked
 * up by name, an executor runs its body, and one reply comes back. The fixture registers small
 * echo rows and gives the dispatcher a command thread for synchronous rows and a plain thread for
 * the other two kinds. Separate tests cover the reading of raw request bodies and the command
 * thread itself, which holds work until it is opened, runs it in order and survives work that
 * throws.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/command_thread.h"

namespace hub::app {
namespace {

// A command table of the tests' own: one row per argument type, echoing what the body received.
class DispatcherTest : public ::testing::Test {
 protected:
  // The executors capture this and use refusal and commands_. Both are declared before
  // dispatcher_, so they exist when it is built and outlive it.
  DispatcherTest()
      : dispatcher_(Executors{
            [this](std::function<void()> work) { return commands_.post(std::move(work)); },
            [this](std::function<void()> work) { return start(std::move(work)); },
            [this](std::function<void()> work) { return start(std::move(work)); },
        }) {
    dispatcher_.add({"echo_text", CommandKind::sync, [](const Args& args) -> Result<Json> {
                       auto value = args.text("value");
                       if (!value) return value.failure();
                       return Json(*value);
                     }});
    dispatcher_.add({"echo_optional", CommandKind::sync, [](const Args& args) -> Result<Json> {
                       auto value = args.optional_text("token");
                       if (!value) return value.failure();
                       // Two layers: the Result says whether the argument had an acceptable type,
                       // the optional inside it whether a text was given. An absent token and a
                       // null one both end as JSON null.
                       return value->has_value() ? Json(**value) : Json(nullptr);
                     }});
    dispatcher_.add({"echo_flags", CommandKind::async_blocking, [](const Args& args) -> Result<Json> {
                       auto flag = args.boolean("startAtLogin");
                       if (!flag) return flag.failure();
                       return Json(*flag);
                     }});
    dispatcher_.add({"echo_list", CommandKind::async_worker, [](const Args& args) -> Result<Json> {
                       auto list = args.text_list("formats");
                       if (!list) return list.failure();
                       return Json(*list);
                     }});
    // Throws instead of returning a failure, to show that an exception in a body still becomes an
    // answer.
    dispatcher_.add({"explode", CommandKind::sync,
                     [](const Args&) -> Result<Json> { throw std::runtime_error("boom"); }});
    // Opened after the last row is added, so no queued command can run against a half-filled
    // table.
    commands_.open();
  }

  // Dispatches and waits for the answer: the JSON text of the result, or "error: " and the sentence.
  std::string call(const std::string& name, const Json& args) {
    // Shared because the callback may be copied and run on another thread. A promise takes one
    // value: a second answer would make set_value throw rather than replace the first.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    const bool known = dispatcher_.invoke(name, args, [answer](Result<Json> result) {
      answer->set_value(result ? result->dump() : "error: " + result.error());
    });
    // For an unknown name the callback is not relied on, so waiting on the future here could block
    // for good.
    if (!known) return "unknown";
    return future.get();
  }

  // The runtime's stand-in: a thread per piece of work, or none with `refusal` set.
  Result<void> start(std::function<void()> work) {
    // Refuses without starting a thread, so the work is dropped and its body cannot run.
    if (refusal) return fail(*refusal);
    std::thread(std::move(work)).detach();
    return ok();
  }

  std::optional<std::string> refusal;
  CommandThread commands_;
  Dispatcher dispatcher_;
};

// Extra arguments are ignored, while argument and command names are case-sensitive. One wrong
// element spoils a whole list: ["vst3",3] is refused, not shortened to ["vst3"].
TEST_F(DispatcherTest, ArgumentGlue) {
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      {"echo_text", R"({"value":"hi"})", R"("hi")"},
      {"echo_text", R"({"value":"hi","extra":[1,2]})", R"("hi")"},
      {"echo_text", R"({})", "error: Invalid argument `value` of command `echo_text`: expected a text"},
      {"echo_text", R"({"Value":"hi"})",
       "error: Invalid argument `value` of command `echo_text`: expected a text"},
      // The value is never echoed: it may be a password sent with the wrong type.
      {"echo_text", R"({"value":12345})",
       "error: Invalid argument `value` of command `echo_text`: expected a text"},
      {"echo_optional", R"({})", "null"},
      {"echo_optional", R"({"token":null})", "null"},
      {"echo_optional", R"({"token":"abc"})", R"("abc")"},
      {"echo_optional", R"({"token":false})",
       "error: Invalid argument `token` of command `echo_optional`: expected a text or null"},
      {"echo_flags", R"({"startAtLogin":true})", "true"},
      {"echo_flags", R"({"startAtLogin":"true"})",
       "error: Invalid argument `startAtLogin` of command `echo_flags`: expected a boolean"},
      {"echo_list", R"({"formats":["vst3"]})", R"(["vst3"])"},
      {"echo_list", R"({"formats":["vst3",3]})",
       "error: Invalid argument `formats` of command `echo_list`: expected a list of texts"},
      {"echo_list", R"({"formats":{"0":"vst3"}})",
       "error: Invalid argument `formats` of command `echo_list`: expected a list of texts"},
      {"Echo_Text", R"({"value":"hi"})", "unknown"},
      {"no_such_command", R"({})", "unknown"},
      {"explode", R"({})", "error: The command failed unexpectedly: boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, Json::parse(c.args)), c.answer) << c.command << " " << c.args;
  }
}

// Work that no thread will run answers its call with the executor's sentence, once, and the body never runs.
TEST_F(DispatcherTest, WorkNoThreadTakesAnswersWithTheExecutorsSentence) {
  // Both asynchronous kinds go through start(), so this one field refuses both. Clearing it
  // afterwards shows that a refusal leaves the dispatcher usable.
  refusal = "no thread for this";
  EXPECT_EQ(call("echo_flags", Json{{"startAtLogin", true}}), "error: no thread for this");
  EXPECT_EQ(call("echo_list", Json{{"formats", Json::array({"vst3"})}}), "error: no thread for this");
  refusal.reset();
  EXPECT_EQ(call("echo_flags", Json{{"startAtLogin", true}}), "true");
}

TEST_F(DispatcherTest, UnknownCommandSentenceNamesTheCommandAsCalled) {
  // The name is repeated with the caller's own capitals, not normalised.
  EXPECT_EQ(unknown_command_sentence("fetch_Messages"), "Command fetch_Messages not found");
}

// A body that is not one JSON object is refused with a sentence that quotes none of it: the page may
// have sent a password in it.
TEST(ReadArguments, AnythingButOneObjectIsRefusedWithoutQuotingTheBody) {
  const char* const refused = "Invalid arguments of command `auth_signin`: expected a JSON object";
  struct Case {
    const char* label;
    std::string body;
  };
  // Some rows fail to parse, while the list, the text and null are valid JSON of the wrong kind.
  // In the two-object row the first object is complete, so the refusal comes from what follows it.
  const Case cases[] = {
      {"cut off", R"({"email":"a@b.c","password":"hunter2-secret)"},
      {"trailing comma", R"({"password":"hunter2-secret",})"},
      {"bare word", "hunter2-secret"},
      {"two objects", R"({"password":"hunter2-secret"} {})"},
      {"a list", R"(["hunter2-secret"])"},
      {"a text", R"("hunter2-secret")"},
      {"null", "null"},
      {"invalid UTF-8", "{\"password\":\"hunter2-secret\xff\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto args = read_arguments("auth_signin", c.body);
    ASSERT_FALSE(args.ok());
    // Compared as a whole sentence, so no fragment of the body can slip in.
    EXPECT_EQ(args.error(), refused);
  }
  // An empty body is the exception: it means no arguments and reads as an empty object.
  EXPECT_EQ(read_arguments("get_install_queue", "").value(), Json::object());
  EXPECT_EQ(read_arguments("set_install_location", R"({"path":"/x"})").value(), (Json{{"path", "/x"}}));
}

TEST(CommandThreadTest, CallsSentBeforeOpenWaitUntilSetupHasReturned) {
  CommandThread commands;
  std::atomic<bool> setup_done = false;
  std::promise<bool> seen;
  ASSERT_TRUE(commands.post([&] { seen.set_value(setup_done.load()); }));
  // Gives a thread that did not wait for open() time to run the work early; it would then see
  // false and the test would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  setup_done = true;
  commands.open();
  EXPECT_TRUE(seen.get_future().get());
}

TEST(CommandThreadTest, RunsInOrderAndStopsAcceptingAfterAPassedQuit) {
  CommandThread commands;
  commands.open();
  std::vector<int> order;
  std::promise<void> done;
  // The vector needs no lock: only the command thread appends to it, and the test reads it after
  // waiting on the promise.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(commands.post([&order, i] { order.push_back(i); }));
  ASSERT_TRUE(commands.post([&] {
    // Called from work running on the command thread itself, so it must not wait for that thread
    // to finish.
    commands.stop_accepting();
    done.set_value();
  }));
  done.get_future().wait();
  // The refusal has to show in the return value. Had the work run as well, -1 would stand at the
  // end of the list.
  EXPECT_FALSE(commands.post([&order] { order.push_back(-1); }));
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// Whatever escapes a piece of work (an answer that cannot be delivered, a quit check that fails) ends
// only that piece: the work queued behind it still runs, in order.
TEST(CommandThreadTest, WorkThatThrowsEndsOnlyItself) {
  CommandThread commands;
  commands.open();
  std::vector<int> order;
  std::promise<void> done;
  ASSERT_TRUE(commands.post([&order] {
    order.push_back(1);
    throw std::runtime_error("the answer could not be sent");
  }));
  ASSERT_TRUE(commands.post([&order] {
    order.push_back(2);
    // Not derived from std::exception, so a handler for that type alone would miss it, and an
    // exception leaving a thread ends the process.
    throw 7;
  }));
  ASSERT_TRUE(commands.post([&] {
    order.push_back(3);
    done.set_value();
  }));
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace hub::app
