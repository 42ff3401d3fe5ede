/*
 * Checks how command calls are dispatched: which names are taken, and how arguments are decoded
 * from parsed JSON, unparsed JSON text or a raw body with headers. It also checks where each
 * command runs, and how results, error texts and thrown faults become replies. The Dispatch
 * fixture copies a CommandBodies set, built by StandIns, into the global slot with
 * set_command_bodies before each dispatch, and clears the slot in TearDown. start dispatches and
 * returns the RecordingReply at once; run also waits and checks that exactly one answer came.
 * Tests replace single bodies to make them fail, block or throw.
 */
#include "lib/commands/dispatch.h"

#include <gtest/gtest.h>

#include "common/latch.h"
#include <regex>
#include <stdexcept>

#include "lib/commands/bodies.h"
#include "unit/commands/recording.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::bytes_answer;
using testing::error_answer;
using testing::json_answer;
using testing::RecordingReply;
using testing::StubApp;

using platform::Payload;

// Builds a raw-body payload from bytes plus request headers, the form mw_cache_put needs.
platform::RawBody raw(std::string bytes, std::map<std::string, std::string> headers = {}) {
  return platform::RawBody{std::move(bytes), std::move(headers)};
}
// JSON arguments as the page sent them, not yet parsed.
platform::JsonText text(std::string json) { return platform::JsonText{std::move(json)}; }

// Bodies that record what reached them; each test changes what it needs.
struct StandIns {
  // Counts body calls; tests compare it with zero or an exact count to prove that refused calls
  // reached no body.
  std::atomic<int> ran{0};
  std::mutex m;
  std::vector<std::string> seen;  // one line per body call
  // Set by open_module, so a test can check that an inline command ran on the dispatching thread.
  std::thread::id inline_thread;
  platform::AppHandle seen_app;
  // Raised by exit_after_update; tests poll it because that body runs on a thread of its own.
  std::atomic<int> exits{0};
  platform::AppHandle exit_app;
  // Size of the last notes vector, which shows how many entries were decoded before the body ran.
  std::size_t notes_seen = 0;
  std::string put_body;
  cache::Meta put_meta;

  // Every recording body calls this: it appends under m, then increments ran.
  void note(std::string s) {
    std::lock_guard lk(m);
    seen.push_back(std::move(s));
    ++ran;
  }

  commands::CommandBodies make() {
    commands::CommandBodies b;
    b.open_module = [this](const platform::AppHandle& app, const std::string& id) -> Result<void> {
      inline_thread = std::this_thread::get_id();
      seen_app = app;
      note("open " + id);
      return {};
    };
    b.uninstall_module = [this](const std::string& id) -> Result<json::Value> {
      note("uninstall " + id);
      return json::Value(json::Object{{"ok", true}});
    };
    b.installed_modules = [this]() -> Result<json::Value> {
      note("list");
      return json::Value(json::Array{json::Object{{"name", "N"}, {"id", "a"}, {"version", "1"}, {"kind", "game"}}});
    };
    b.install_module = [this](modules::InstallRequest r) -> Result<json::Value> {
      note("install " + r.id);
      return json::Value(json::Object{{"ok", true}, {"message", "Installed " + r.name}});
    };
    b.mw_cache_get = [this](std::string url) {
      note("get " + url);
      // A hit returns a fixed 10-byte answer: a 4-byte length of 2, the two-byte meta "{}" and
      // then "body". Any other url returns empty, which is a miss.
      return url == "/lib/mw/hit" ? std::string("\x02\0\0\0{}body", 10) : std::string();
    };
    b.mw_cache_put = [this](cache::Meta meta, std::string body) -> Result<void> {
      {
        // The meta and the body are stored under m so the test thread reads a matching pair.
        std::lock_guard lk(m);
        put_meta = meta;
        put_body = body;
      }
      note("put " + meta.url);
      return {};
    };
    b.mw_cache_note = [this](std::vector<cache::Note> notes) -> Result<void> {
      notes_seen = notes.size();
      note("note");
      return {};
    };
    b.mw_cache_missing = [this](std::vector<std::string> h) {
      note("missing");
      // Returns the hashes unchanged, so tests can see that order and duplicates pass through to
      // the reply.
      return h;
    };
    b.mw_cache_info = [this] {
      note("info");
      return std::string(R"({"bytes":10,"files":2,"max":4294967296})");
    };
    b.mw_cache_clear = [this]() -> Result<void> {
      note("clear");
      return {};
    };
    b.app_update_check = [this]() -> Result<std::string> {
      note("check");
      return std::string(R"({"available":true,"bytes":5,"current":"26.11.22.08","version":"27.1.1"})");
    };
    b.app_update_install = [this](platform::AppHandle app) -> Result<void> {
      seen_app = app;
      note("update");
      return {};
    };
    // exit_app is written under m before exits is raised, so a reader that sees exits above zero
    // and then locks m finds the handle set.
    b.exit_after_update = [this](platform::AppHandle app) {
      {
        std::lock_guard lk(m);
        exit_app = app;
      }
      ++exits;
    };
    return b;
  }
};

class Dispatch : public ::testing::Test {
 protected:
  // Each test starts from a fresh copy of the recording bodies, which it may edit before
  // dispatching.
  void SetUp() override { bodies = s.make(); }
  // Empties the global slot so no bodies from one test reach the next.
  void TearDown() override { commands::set_command_bodies(nullptr); }

  // Dispatches and returns the reply channel without waiting.
  std::shared_ptr<RecordingReply> start(std::string command, Payload payload = json::Object{}) {
    // The bodies are copied in on every start, so a body edited between two calls takes effect on
    // the next dispatch.
    commands::set_command_bodies(std::make_shared<commands::CommandBodies>(bodies));
    auto reply = std::make_shared<RecordingReply>();
    // dispatch_command returns true when it takes the name; every name sent through start is
    // expected to be taken.
    EXPECT_TRUE(commands::dispatch_command(platform::Call{command, std::move(payload), app, reply})) << command;
    return reply;
  }
  // Dispatches, waits for the answer and checks that it is the only one.
  Answer run(std::string command, Payload payload = json::Object{}) {
    auto reply = start(std::move(command), std::move(payload));
    Answer a = reply->wait();
    // The short pause lets a stray second answer arrive before the count is checked.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(reply->count(), 1u);
    return a;
  }

  StandIns s;
  commands::CommandBodies bodies;
  std::shared_ptr<StubApp> stub = std::make_shared<StubApp>();
  platform::AppHandle app = stub;
};

// Builds the argument error text from the key, the command and the decoder's reason.
std::string arg_msg(std::string key, std::string command, std::string reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

TEST_F(Dispatch, OnlyTheTwelveNamesExactlyAreTaken) {
  // Near misses by case, whitespace, suffix, truncation, an embedded NUL or a plugin-style name
  // are all refused, and none of them is answered.
  for (std::string name : std::vector<std::string>{"Mw_cache_get", "mw_cache_get ", " mw_cache_get", "mw_cache_gets", "mw_cache", "",
                           "MW_CACHE_GET", "open_module\n", std::string("installed_modules\0", 18),
                           "plugin:opener|open_url"}) {
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_FALSE(commands::dispatch_command(platform::Call{name, json::Object{}, app, reply})) << name;
    EXPECT_EQ(reply->count(), 0u);
  }
  EXPECT_EQ(s.ran, 0);

  // Each of the twelve is taken and answered once.
  const json::Object args{{"id", "a"},
                          {"url", "/lib/mw/x"},
                          {"notes", json::Array{}},
                          {"hashes", json::Array{}},
                          {"module", json::Object{{"id", "a"}, {"name", "n"}, {"kind", "game"}, {"version", "1"},
                                                  {"site", "s"}, {"url", "u"}, {"start", "t"}, {"icon", "i"},
                                                  {"token", "k"}}}};
  // Eleven names share one argument object that holds every key any of them reads; mw_cache_put,
  // the twelfth, needs a raw body and runs below.
  for (std::string name : {"open_module", "uninstall_module", "installed_modules", "install_module", "mw_cache_get",
                           "mw_cache_note", "mw_cache_missing", "mw_cache_info", "mw_cache_clear",
                           "app_update_check", "app_update_install"}) {
    EXPECT_NE(run(name, args).kind, Answer::Error) << name;
  }
  EXPECT_EQ(run("mw_cache_put", raw("b", {{"x-tq-meta", R"({"url":"/lib/mw/x"})"}})), json_answer("null"));
  // The update's exit thread calls into the stand-ins: let it finish before they go.
  for (int i = 0; i < 500 && s.exits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(Dispatch, InlineCommandsRunOnTheCallingThread) {
  // The extra `app` member in the arguments is ignored.
  EXPECT_EQ(run("open_module", json::Object{{"id", "m.1"}, {"app", 5}}), json_answer("null"));
  EXPECT_EQ(s.inline_thread, std::this_thread::get_id());
  EXPECT_EQ(s.seen_app, app);  // the caller's handle, not the page's `app` member

  auto reply = start("uninstall_module", json::Object{{"id", "m.1"}});
  // The reply count is checked before waiting, so the answer must already have been given on this
  // thread.
  EXPECT_EQ(reply->count(), 1u);  // answered before dispatch returned
  EXPECT_EQ(reply->thread(), std::this_thread::get_id());
  EXPECT_EQ(reply->wait(), json_answer(R"({"ok":true})"));

  // Arguments are not read: anything, a raw body included, is accepted.
  const std::string list = R"([{"id":"a","kind":"game","name":"N","version":"1"}])";
  EXPECT_EQ(run("installed_modules", json::Object{{"x", 1}}), json_answer(list));
  EXPECT_EQ(run("installed_modules", raw("\x01\x02")), json_answer(list));
}

TEST_F(Dispatch, ArgumentFailuresNameKeyCommandAndReasonAndRunNoBody) {
  struct Case {
    std::string command;
    Payload payload;
    std::string expected;
  };
  // The cases cover a missing key, a key that differs only in case, wrong types, and a raw body
  // where a JSON value was expected. A null payload, or an array in place of the object, reads as
  // a missing key.
  std::vector<Case> cases = {
      {"open_module", json::Object{}, arg_msg("id", "open_module", "command open_module missing required key id")},
      {"open_module", json::Object{{"ID", "x"}}, arg_msg("id", "open_module", "command open_module missing required key id")},
      {"open_module", json::Object{{"id", nullptr}}, arg_msg("id", "open_module", "invalid type: null, expected a string")},
      {"open_module", raw("x"), arg_msg("id", "open_module", "command open_module expected a value for key id but the IPC call used a bytes payload")},
      {"uninstall_module", json::Object{{"id", 7}}, arg_msg("id", "uninstall_module", "invalid type: integer `7`, expected a string")},
      {"install_module", json::Object{}, "invalid args `module` for command `install_module`: command install_module missing required key module"},
      {"install_module", raw(""), "invalid args `module` for command `install_module`: command install_module expected a value for key module but the IPC call used a bytes payload"},
      {"install_module", json::Object{{"module", json::Object{{"name", "a"}}}}, arg_msg("module", "install_module", "missing field `id`")},
      {"mw_cache_get", json::Object{}, arg_msg("url", "mw_cache_get", "command mw_cache_get missing required key url")},
      {"mw_cache_get", json::Object{{"url", 5}}, arg_msg("url", "mw_cache_get", "invalid type: integer `5`, expected a string")},
      {"mw_cache_get", json::Object{{"url", json::Array{}}}, arg_msg("url", "mw_cache_get", "invalid type: sequence, expected a string")},
      {"mw_cache_get", raw("/lib/mw/x"), arg_msg("url", "mw_cache_get", "command mw_cache_get expected a value for key url but the IPC call used a bytes payload")},
      {"mw_cache_get", json::Value(nullptr), arg_msg("url", "mw_cache_get", "command mw_cache_get missing required key url")},
      {"mw_cache_note", json::Object{{"notes", nullptr}}, arg_msg("notes", "mw_cache_note", "invalid type: null, expected a sequence")},
      {"mw_cache_note", raw("[]"), arg_msg("notes", "mw_cache_note", "command mw_cache_note expected a value for key notes but the IPC call used a bytes payload")},
      {"mw_cache_missing", json::Object{{"hashes", json::Array{"a", 1}}}, arg_msg("hashes", "mw_cache_missing", "invalid type: integer `1`, expected a string")},
      {"mw_cache_missing", raw(""), arg_msg("hashes", "mw_cache_missing", "command mw_cache_missing expected a value for key hashes but the IPC call used a bytes payload")},
      // The same texts when the arguments come unparsed, as the bridge hands them over.
      {"open_module", text(R"({"id":null})"), arg_msg("id", "open_module", "invalid type: null, expected a string")},
      {"uninstall_module", text(R"({"ID":"x"})"), arg_msg("id", "uninstall_module", "command uninstall_module missing required key id")},
      {"install_module", text(R"({"module":{"name":"a"}})"), arg_msg("module", "install_module", "missing field `id`")},
      {"mw_cache_get", text(R"({"url":5})"), arg_msg("url", "mw_cache_get", "invalid type: integer `5`, expected a string")},
      {"mw_cache_get", text("[\"url\"]"), arg_msg("url", "mw_cache_get", "command mw_cache_get missing required key url")},
      {"mw_cache_note", text(R"({"notes":[["a","b"]]})"), arg_msg("notes", "mw_cache_note", "invalid length 2, expected a tuple of size 3")},
      {"mw_cache_missing", text(R"({"hashes":["a",1]})"), arg_msg("hashes", "mw_cache_missing", "invalid type: integer `1`, expected a string")},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.command, c.payload), error_answer(c.expected)) << c.command;
  // ran stays zero: every refusal came before any body was called.
  EXPECT_EQ(s.ran, 0);
}

TEST_F(Dispatch, ArgumentTextIsParsedWhereTheCommandRuns) {
  // A text that does not parse answers with the parser's text, whatever the command, and no
  // body runs: a task's answer comes from the pool, an inline command's before dispatch returns.
  const std::vector<std::string> inline_commands = {"open_module", "uninstall_module", "installed_modules"};
  const std::vector<std::string> tasks = {"install_module", "mw_cache_get", "mw_cache_put", "mw_cache_note",
                                          "mw_cache_missing", "mw_cache_info", "mw_cache_clear", "app_update_check",
                                          "app_update_install"};
  // An unfinished object, empty text, trailing text and a lone surrogate escape; each fails
  // json::parse_text, and that parser's own error text is the expected answer.
  for (std::string bad : {"{", "", "{\"url\":\"/lib/mw/x\"} x", "{\"id\":\"\\ud800\"}"}) {
    const std::string expected = json::parse_text(bad).error();
    for (const auto& name : inline_commands) {
      auto reply = start(name, text(bad));
      // An inline command answers before dispatch returns, on the calling thread.
      EXPECT_EQ(reply->count(), 1u) << name;
      EXPECT_EQ(reply->thread(), std::this_thread::get_id()) << name;
      EXPECT_EQ(reply->wait(), error_answer(expected)) << name << " " << bad;
    }
    for (const auto& name : tasks) {
      auto reply = start(name, text(bad));
      EXPECT_EQ(reply->wait(), error_answer(expected)) << name << " " << bad;
      // A task answers from another thread, even when it only reports a parse failure.
      EXPECT_NE(reply->thread(), std::this_thread::get_id()) << name;
    }
    // Before a name is looked for, as when the text was parsed on its way in.
    auto reply = std::make_shared<RecordingReply>();
    // An unknown name with text that does not parse is still taken and answered with the parse
    // error, because the text is parsed before the name is looked up.
    EXPECT_TRUE(commands::dispatch_command(platform::Call{"plugin:opener|open_url", text(bad), app, reply}));
    EXPECT_EQ(reply->wait(), error_answer(expected)) << bad;
  }
  EXPECT_EQ(s.ran, 0);
  auto reply = std::make_shared<RecordingReply>();
  // With text that parses, the same unknown name is refused and gets no answer.
  EXPECT_FALSE(commands::dispatch_command(platform::Call{"plugin:opener|open_url", text("{}"), app, reply}));
  EXPECT_EQ(reply->count(), 0u);

  // Text that parses reaches the bodies as the parsed value would.
  EXPECT_EQ(run("mw_cache_get", text(R"({"url":"/lib/mw/hit","app":1})")), bytes_answer(std::string("\x02\0\0\0{}body", 10)));
  EXPECT_EQ(run("uninstall_module", text(R"({"id":"m.1"})")), json_answer(R"({"ok":true})"));
  // installed_modules reads no arguments, so a top-level array is fine.
  EXPECT_EQ(run("installed_modules", text("[1]")).kind, Answer::Json);
  EXPECT_EQ(run("mw_cache_info", text(R"({"x":[1,2]})")).kind, Answer::Json);
  // Parsed JSON carries no file, so mw_cache_put refuses it even when the object holds the meta
  // key.
  EXPECT_EQ(run("mw_cache_put", text(R"({"x-tq-meta":"{}"})")), error_answer("no file"));
  // Four bodies ran: get, uninstall, the module list and info; the refused put ran none.
  EXPECT_EQ(s.ran, 4);
}

TEST_F(Dispatch, BodyErrorTextsPassUnchanged) {
  // Each replaced body fails with its own text, and that text must reach the reply unchanged, OS
  // error numbers and URLs included.
  bodies.open_module = [](const platform::AppHandle&, const std::string& id) -> Result<void> {
    return fail(id + " is not installed");
  };
  bodies.install_module = [](modules::InstallRequest) -> Result<json::Value> { return fail("a bad address"); };
  bodies.mw_cache_put = [](cache::Meta m, std::string) -> Result<void> { return fail(m.url + " is not a MW address"); };
  bodies.mw_cache_note = [](std::vector<cache::Note>) -> Result<void> { return fail("No space left on device (os error 28)"); };
  bodies.mw_cache_clear = []() -> Result<void> { return fail("Permission denied (os error 13)"); };
  bodies.app_update_check = []() -> Result<std::string> { return fail("https://x/downloads/downloads.json answered 500"); };
  EXPECT_EQ(run("open_module", json::Object{{"id", "zz"}}), error_answer("zz is not installed"));
  EXPECT_EQ(run("install_module", json::Object{{"module", json::Object{{"id", "a"}, {"name", "n"}, {"kind", "game"}, {"version", "1"}, {"site", "s"}, {"url", "u"}, {"start", "t"}, {"icon", "i"}, {"token", "k"}}}}),
            error_answer("a bad address"));
  EXPECT_EQ(run("mw_cache_put", raw("", {{"x-tq-meta", R"({"url":"nope"})"}})), error_answer("nope is not a MW address"));
  EXPECT_EQ(run("mw_cache_note", json::Object{{"notes", json::Array{}}}), error_answer("No space left on device (os error 28)"));
  EXPECT_EQ(run("mw_cache_clear"), error_answer("Permission denied (os error 13)"));
  EXPECT_EQ(run("app_update_check"), error_answer("https://x/downloads/downloads.json answered 500"));
}

TEST_F(Dispatch, RepliesAreCompactWithSortedKeys) {
  // The unknown `extra` member is accepted, and the reply's keys come out sorted, message before
  // ok.
  EXPECT_EQ(run("install_module", json::Object{{"module", json::Object{{"id", "a"}, {"name", "Nice"}, {"kind", "game"}, {"version", "1"}, {"site", "s"}, {"url", "u"}, {"start", "t"}, {"icon", "i"}, {"token", "k"}, {"extra", 1}}}}),
            json_answer(R"({"message":"Installed Nice","ok":true})"));
  // Array replies keep their order and duplicates.
  EXPECT_EQ(run("mw_cache_missing", json::Object{{"hashes", json::Array{"b", "a", "b"}}}), json_answer(R"(["b","a","b"])"));
  EXPECT_EQ(run("mw_cache_missing", json::Object{{"hashes", json::Array{}}}), json_answer("[]"));
  EXPECT_EQ(run("mw_cache_clear"), json_answer("null"));
}

TEST_F(Dispatch, CacheGetAnswersRawBytesAndEmptyOnAMiss) {
  EXPECT_EQ(run("mw_cache_get", json::Object{{"url", "/lib/mw/hit"}, {"app", 1}}),
            bytes_answer(std::string("\x02\0\0\0{}body", 10)));
  // A url outside the cache prefixes gives an empty byte answer, not an error.
  EXPECT_EQ(run("mw_cache_get", json::Object{{"url", "not a key"}}), bytes_answer(""));
}

TEST_F(Dispatch, ArgumentlessCommandsIgnoreWhatTheCallCarries) {
  for (std::string name : {"mw_cache_info", "mw_cache_clear", "app_update_check"}) {
    EXPECT_NE(run(name, json::Object{{"anything", json::Array{1, 2}}}).kind, Answer::Error) << name;
    // These commands also ignore a raw body whose meta header could not be decoded.
    EXPECT_NE(run(name, raw("bytes", {{"x-tq-meta", "%"}})).kind, Answer::Error) << name;
  }
}

TEST_F(Dispatch, CachePutChecksItsRequestInOrder) {
  const std::string meta = R"({"url":"/lib/mw/a.js"})";
  struct Case {
    Payload payload;
    std::string expected;
  };
  // The checks run in order. The payload must be a raw body ("no file"). The meta header must be
  // present and pass the text check, where DEL, high bytes and a newline each give "no meta". Only
  // then is the decoded JSON parsed into a Meta, and the parser's text is returned on failure.
  std::vector<Case> refused = {
      // A JSON payload is refused before the header is looked at.
      {json::Object{{"x-tq-meta", meta}}, "no file"},
      {json::Value(nullptr), "no file"},
      {raw("body"), "no meta"},
      {raw("body", {{"x-tq-other", meta}}), "no meta"},
      {raw("body", {{"x-tq-meta", meta + "\x7f"}}), "no meta"},
      {raw("body", {{"x-tq-meta", meta + "\x80"}}), "no meta"},
      {raw("body", {{"x-tq-meta", "{\"url\":\"/lib/mw/\xC3\xA9\"}"}}), "no meta"},
      {raw("body", {{"x-tq-meta", meta + "\n"}}), "no meta"},
      {raw("body", {{"x-tq-meta", ""}}), "EOF while parsing a value at line 1 column 0"},
      {raw("body", {{"x-tq-meta", R"({"sha":""})"}}), "missing field `url` at line 1 column 10"},
  };
  // Each refusal must come before the body; ran is checked right after.
  for (auto& c : refused) EXPECT_EQ(run("mw_cache_put", c.payload), error_answer(c.expected)) << c.expected;
  EXPECT_EQ(s.ran, 0);

  // Tabs and spaces pass the text check; percent-encoding is undone; names ignore case.
  EXPECT_EQ(run("mw_cache_put", raw(std::string("a\0b", 3), {{"X-TQ-Meta", "\t{ \"url\" : \"/lib/mw/%C3%A9%20x\" } "}})),
            json_answer("null"));
  // %C3%A9 decodes to the two UTF-8 bytes of é and %20 to a space.
  EXPECT_EQ(s.put_meta.url, "/lib/mw/\xC3\xA9 x");
  // The body keeps its embedded NUL, so it is handled as sized bytes throughout.
  EXPECT_EQ(s.put_body, std::string("a\0b", 3));
  // An empty body is stored as such.
  EXPECT_EQ(run("mw_cache_put", raw("", {{"x-tq-meta", meta}})), json_answer("null"));
  EXPECT_EQ(s.put_body, "");
  // Two puts ran: the one with a NUL in its body and the empty one.
  EXPECT_EQ(s.ran, 2);
}

// Builds n well-formed notes, each a url, a 64-character hash and a type, for the size tests
// below.
json::Array notes(int n) {
  json::Array a;
  a.reserve(n);
  for (int i = 0; i < n; ++i)
    a.push_back(json::Array{"/lib/mw/" + std::to_string(i), std::string(64, 'a'), "text/plain"});
  return a;
}

TEST_F(Dispatch, NotesAreDecodedWholeBeforeAnythingRuns) {
  EXPECT_EQ(run("mw_cache_note", json::Object{{"notes", json::Array{}}}), json_answer("null"));
  EXPECT_EQ(s.notes_seen, 0u);

  // Every entry is decoded, past the 20,000 the job uses.
  EXPECT_EQ(run("mw_cache_note", json::Object{{"notes", notes(25000)}}), json_answer("null"));
  // All 25,000 entries reach the body; any cut to 20,000 happens inside the job, not in decoding.
  EXPECT_EQ(s.notes_seen, 25000u);
  EXPECT_EQ(s.ran, 2);

  struct Case {
    json::Value bad;
    std::string reason;
  };
  std::vector<Case> cases = {
      {json::Array{"a", "b"}, "invalid length 2, expected a tuple of size 3"},
      {json::Array{"a", "b", "c", "d"}, "invalid length 4, expected fewer elements in array"},
      {json::Array{"a", "b", 1}, "invalid type: integer `1`, expected a string"},
      {"a", "invalid type: string \"a\", expected a tuple of size 3"},
  };
  for (auto& c : cases) {
    auto list = notes(25000);
    // The bad entry sits at index 20000, past what the job uses, yet it still refuses the whole
    // call with the decoder's reason.
    list[20000] = c.bad;  // the 20,001st entry
    EXPECT_EQ(run("mw_cache_note", json::Object{{"notes", list}}), error_answer(arg_msg("notes", "mw_cache_note", c.reason)));
  }
  // ran is still 2, so none of the refused calls reached the body.
  EXPECT_EQ(s.ran, 2);
}

TEST_F(Dispatch, AnswersGoOutInTheOrderJobsEnd) {
  testing_support::Latch second_done(1);
  std::atomic<int> order{0};
  std::atomic<int> first_at{0}, second_at{0};
  // The first call blocks until the second has finished, so the replies show whether answers go
  // out as jobs end rather than in dispatch order.
  bodies.mw_cache_get = [&](std::string url) {
    if (url == "/first") {
      second_done.wait();  // the first call's job ends last
      first_at = ++order;
    } else {
      second_at = ++order;
      second_done.count_down();
    }
    return url;
  };
  auto first = start("mw_cache_get", json::Object{{"url", "/first"}});
  auto second = start("mw_cache_get", json::Object{{"url", "/second"}});
  EXPECT_EQ(second->wait(), bytes_answer("/second"));
  EXPECT_EQ(first->wait(), bytes_answer("/first"));
  // order records the finishing sequence: the second job finished first.
  EXPECT_EQ(second_at, 1);
  EXPECT_EQ(first_at, 2);
}

TEST_F(Dispatch, AFaultFailsOnlyThatCall) {
  // exchange lets only the first call throw; the next call on the same bodies answers normally.
  std::atomic<bool> throw_next{true};
  bodies.mw_cache_get = [&](std::string) -> std::string {
    if (throw_next.exchange(false)) throw std::runtime_error("index \"7\" out of range");
    return "ok";
  };
  bodies.uninstall_module = [](const std::string&) -> Result<json::Value> { throw 1; };
  auto faulted = run("mw_cache_get", json::Object{{"url", "/x"}});
  EXPECT_EQ(faulted.kind, Answer::Error);
  // An exception becomes an error reply naming a task number and the exception's message, with its
  // quotes escaped.
  EXPECT_TRUE(std::regex_match(faulted.text, std::regex(R"(task [0-9]+ panicked with message "index \\"7\\" out of range")")))
      << faulted.text;
  EXPECT_EQ(run("mw_cache_get", json::Object{{"url", "/x"}}), bytes_answer("ok"));

  auto inline_fault = run("uninstall_module", json::Object{{"id", "a"}});
  // Throwing a non-exception value gives the shorter text with no message; the inline command
  // fails the same way as a task.
  EXPECT_TRUE(std::regex_match(inline_fault.text, std::regex("task [0-9]+ panicked"))) << inline_fault.text;
  // Later calls still work after each fault.
  EXPECT_EQ(run("installed_modules").kind, Answer::Json);
}

TEST_F(Dispatch, UpdateInstallStartsTheExitThreadOnlyOnSuccess) {
  bodies.app_update_install = [&](platform::AppHandle a) -> Result<void> {
    s.seen_app = a;
    return fail("This is the newest version already.");
  };
  EXPECT_EQ(run("app_update_install", json::Object{{"app", "ignored"}}), error_answer("This is the newest version already."));
  // The pause gives an exit thread time to run if one had been started.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.exits, 0);
  // The body received the caller's handle, not the `app` argument.
  EXPECT_EQ(s.seen_app, app);

  // Restores the recording bodies, whose install succeeds.
  bodies = s.make();
  EXPECT_EQ(run("app_update_install", json::Object{{"app", "ignored"}}),
            json_answer(R"({"message":"Installing the update - Tarvel will start again.","ok":true})"));
  // Polls for up to about 5 seconds (500 × 10 ms) for the exit thread.
  for (int i = 0; i < 500 && s.exits == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.exits, 1);
  // Locking m pairs with the exit body's write of exit_app.
  std::lock_guard lk(s.m);
  EXPECT_EQ(s.exit_app, app);
}

TEST_F(Dispatch, TaskBodiesRunOffTheCallingThread) {
  std::thread::id job_thread;
  bodies.mw_cache_info = [&] {
    // The thread that ran the body is recorded and compared with the caller's thread after the
    // reply.
    job_thread = std::this_thread::get_id();
    return std::string("null");
  };
  EXPECT_EQ(run("mw_cache_info"), json_answer("null"));
  EXPECT_NE(job_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace tarvel
