// What both webview backends share, fed with the events a webview would give: navigation
// decisions, requests of our schemes, answers, the main thread's queue.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/bridge_script.h"
#include "platform/navigation.h"
#include "platform/webview_logic.h"
#include "support/json.h"

namespace tarvel::platform {
namespace {

// A rule that records what it was asked and allows the site.
struct RecordingRule {
  // Every address the rule was asked about, in order.
  std::vector<std::string> asked;
  NavigationRule rule() {
    return [this](const std::string& url) {
      asked.push_back(url);
      return url.rfind("https://site.example/", 0) == 0;
    };
  }
};

// allow_top_navigation asks the rule exactly once per address; a tarvel-link: prefix, matched in
// any letter case, is stripped before the rule sees it, and such a navigation is refused in both
// cases even when the rule allows it.
TEST(Navigation, TopDocumentFollowsTheRuleAndLinkClicksNeverLoad) {
  struct Case {
    const char* uri;
    bool allowed;
    const char* rule_sees;
  } cases[] = {
      {"https://site.example/page", true, "https://site.example/page"},
      {"https://elsewhere.example/", false, "https://elsewhere.example/"},
      {"mailto:someone@example.com", false, "mailto:someone@example.com"},
      // The link-click handler's address: only handed on, even when the rule allows it.
      {"tarvel-link:https://elsewhere.example/x", false, "https://elsewhere.example/x"},
      {"TARVEL-LINK:https://site.example/", false, "https://site.example/"},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case, so asked holds only this call's question.
    RecordingRule r;
    EXPECT_EQ(allow_top_navigation(r.rule(), c.uri), c.allowed) << c.uri;
    ASSERT_EQ(r.asked.size(), 1u) << c.uri;
    EXPECT_EQ(r.asked[0], c.rule_sees);
  }
  // With an empty rule, every top navigation is allowed.
  EXPECT_TRUE(allow_top_navigation(NavigationRule{}, "https://anything.example/"));
}

TEST(Navigation, OnlyNewWindowsTheUserAskedForReachTheRule) {
  RecordingRule r;
  // The address reaches the rule only when the last argument is true; calls with false are dropped
  // without asking.
  hand_on_new_window(r.rule(), "https://elsewhere.example/popup", true);
  hand_on_new_window(r.rule(), "https://site.example/", true);
  // A page's own window.open (a timer, no gesture) opens nothing and reaches nobody.
  hand_on_new_window(r.rule(), "https://elsewhere.example/ad", false);
  hand_on_new_window(r.rule(), "mailto:someone@example.com", false);
  EXPECT_EQ(r.asked, (std::vector<std::string>{"https://elsewhere.example/popup", "https://site.example/"}));
  // An empty rule with the flag set must be tolerated and asks no one.
  hand_on_new_window(NavigationRule{}, "https://x.example/", true);  // no rule: nothing to hand on
}

// Frames load only http, https, about, data, blob and the tarvel asset scheme, in any letter case;
// allow_frame_request is looser and refuses only mailto, tel and tarvel-link, so file, javascript,
// the IPC scheme and text with no scheme pass as requests.
TEST(Navigation, FramesLoadOnlyWhatAPageCanShow) {
  struct Case {
    const char* uri;
    bool frame_loads;     // allow_frame_navigation
    bool request_passes;  // allow_frame_request (the Linux extension, subresources too)
  } cases[] = {
      {"https://elsewhere.example/frame", true, true},
      {"HTTP://elsewhere.example/", true, true},
      {"about:blank", true, true},
      {"data:text/html,x", true, true},
      {"blob:https://site.example/0b1c", true, true},
      {"tarvel://localhost/index.html", true, true},
      // Everything else would go to the system's handler for its scheme.
      {"mailto:someone@example.com", false, false},
      {"MAILTO:someone@example.com", false, false},
      {"tel:+441234", false, false},
      {"tarvel-link:https://elsewhere.example/", false, false},
      {"search-ms:query=x&crumb=location:\\\\host\\share", false, true},
      {"ms-msdt:/id PCWDiagnostic /skip force", false, true},
      {"ms-settings:", false, true},
      {"file:///C:/Windows/win.ini", false, true},
      {"javascript:alert(1)", false, true},
      {"tarvel-ipc://localhost/mw_cache_info", false, true},
      {"no-scheme-here", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allow_frame_navigation(c.uri), c.frame_loads) << c.uri;
    EXPECT_EQ(allow_frame_request(c.uri), c.request_passes) << c.uri;
  }
}

// WebKitGTK's policy signals: the schemes its web process extension decides go on; others
// follow the rule; a refused main-frame response is ignored; a refused address is handed on.
TEST(Navigation, WebKitPolicyDecisions) {
  // allow_navigation_action lets http, https, mailto, tel and tarvel-link through without asking
  // the rule and asks it for other schemes; refuse_main_response refuses only web addresses the
  // rule rejects, so the site and non-web schemes are never refused here.
  struct Case {
    const char* uri;
    bool action_allowed;   // allow_navigation_action
    bool rule_asked;       // by allow_navigation_action
    bool response_refused;  // refuse_main_response
  } cases[] = {
      {"https://elsewhere.example/", true, false, true},
      {"http://elsewhere.example/", true, false, true},
      {"https://site.example/", true, false, false},
      {"mailto:someone@example.com", true, false, false},
      {"tel:+441234", true, false, false},
      {"tarvel-link:https://elsewhere.example/", true, false, false},
      {"file:///etc/passwd", false, true, false},
      {"custom-app:open", false, true, false},
  };
  for (const auto& c : cases) {
    RecordingRule r;
    EXPECT_EQ(allow_navigation_action(r.rule(), c.uri), c.action_allowed) << c.uri;
    // rule_asked is checked before refuse_main_response runs, because that call asks the same
    // recorder too.
    EXPECT_EQ(!r.asked.empty(), c.rule_asked) << c.uri;
    EXPECT_EQ(refuse_main_response(r.rule(), c.uri), c.response_refused) << c.uri;
  }
  // With an empty rule, neither call refuses anything.
  EXPECT_TRUE(allow_navigation_action(NavigationRule{}, "file:///x"));
  EXPECT_FALSE(refuse_main_response(NavigationRule{}, "https://elsewhere.example/"));

  RecordingRule refused;
  // hand_on_refused strips a tarvel-link: prefix before passing the address to the rule.
  hand_on_refused(refused.rule(), "https://elsewhere.example/a");
  hand_on_refused(refused.rule(), "tarvel-link:mailto:someone@example.com");
  EXPECT_EQ(refused.asked, (std::vector<std::string>{"https://elsewhere.example/a", "mailto:someone@example.com"}));
}

// When Sec-Fetch-Dest is present, only "document" counts; without it, a request counts when its
// address equals the page address, or when the referring address equals the page; otherwise, and
// for a non-web address with no page, it does not.
TEST(Navigation, TopDocumentRequestInTheWebProcess) {
  struct Case {
    const char* dest;  // nullptr: no Sec-Fetch-Dest header
    const char* uri;
    const char* page;
    const char* from;
    bool top;
  } cases[] = {
      {"document", "https://elsewhere.example/", "https://site.example/", "", true},
      {"iframe", "https://site.example/", "https://site.example/", "", false},
      {"empty", "https://site.example/", "https://site.example/", "", false},
      {nullptr, "http://plain.example/", "http://plain.example/", "", true},
      {nullptr, "http://other.example/", "http://plain.example/", "http://plain.example/", true},
      {nullptr, "http://other.example/", "http://plain.example/", "", false},
      {nullptr, "mailto:a@b.example", "", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_top_document_request(c.dest ? c.dest : "", c.dest != nullptr, c.uri, c.page, c.from), c.top)
        << (c.dest ? c.dest : "-") << " " << c.uri;
}

// request_kind requires the host localhost exactly: tarvel-ipc gives Call, tarvel gives Asset,
// anything else gives Other; request_path keeps percent escapes, drops the query and fragment, and
// gives / when there is no path or no parsable address.
TEST(Requests, KindAndPathOfOurSchemes) {
  struct Case {
    const char* uri;
    RequestKind kind;
    const char* path;
  } cases[] = {
      {"tarvel-ipc://localhost/mw_cache_get", RequestKind::Call, "/mw_cache_get"},
      {"tarvel-ipc://localhost/plugin%3Aopener%7Copen_url", RequestKind::Call, "/plugin%3Aopener%7Copen_url"},
      {"tarvel://localhost/", RequestKind::Asset, "/"},
      {"tarvel://localhost/index.html?x=1#y", RequestKind::Asset, "/index.html"},
      {"tarvel://localhost", RequestKind::Asset, "/"},
      {"tarvel-ipc://elsewhere/mw_cache_get", RequestKind::Other, "/mw_cache_get"},
      {"https://localhost/mw_cache_get", RequestKind::Other, "/mw_cache_get"},
      {"not a url", RequestKind::Other, "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_kind(c.uri), c.kind) << c.uri;
    EXPECT_EQ(request_path(c.uri), c.path) << c.uri;
  }
}

// Each test gets a fresh key and a permission check that records command, window and page, and
// refuses any window other than main with the ACL message.
class GateMapping : public ::testing::Test {
 protected:
  std::string key = make_invoke_key();
  std::vector<std::string> checked;
  PermissionCheck check = [this](const std::string& cmd, const std::string& window, const std::string&,
                                 const std::string& page) -> Result<void> {
    checked.push_back(cmd + " " + window + " " + page);
    if (window != "main") return fail("Command " + cmd + " not allowed by ACL");
    return ok();
  };

  // Builds a cache-put call from the main webview on a site page; tests then change the headers,
  // body or label.
  PageRequest request(std::string method, Headers headers, std::string body) {
    PageRequest r;
    r.method = std::move(method);
    r.uri = "tarvel-ipc://localhost/mw_cache_put";
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.webview_label = "main";
    r.page_url = "https://site.example/platform/mosswright/";
    return r;
  }
};

TEST_F(GateMapping, RawBytesAndHeadersReachTheCallUnchanged) {
  // The body holds a NUL, a high byte and CR LF; the explicit length keeps the NUL from ending the
  // string.
  std::string bytes("\x00\x01\xff\r\n", 5);
  auto a = admit_call(to_call_request(request("POST",
                                              {{"Origin", "https://site.example"},
                                               {std::string(kInvokeKeyHeader), key},
                                               {"Content-Type", "application/octet-stream"},
                                               {"X-TQ-Meta", "%7B%7D"}},
                                              bytes),
                                      key, &check));
  auto* call = std::get_if<Call>(&a.outcome);
  ASSERT_NE(call, nullptr);
  // The command is the request path without its leading slash.
  EXPECT_EQ(call->command, "mw_cache_put");
  auto* raw = std::get_if<RawBody>(&call->payload);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->bytes, bytes);
  // Header names come out lowercased, and the invoke key header is removed before the command sees
  // the headers.
  EXPECT_EQ(raw->headers.at("x-tq-meta"), "%7B%7D");
  EXPECT_EQ(raw->headers.count(std::string(kInvokeKeyHeader)), 0u);
  // The check runs exactly once, with the command, the webview label and the page address.
  EXPECT_EQ(checked, (std::vector<std::string>{"mw_cache_put main https://site.example/platform/mosswright/"}));
}

TEST_F(GateMapping, RefusalsPreflightAndJson) {
  // Another origin than the webview's page, no key, a window the check refuses.
  auto other = request("POST", {{"Origin", "https://evil.example"}, {std::string(kInvokeKeyHeader), key}}, "{}");
  // The Origin header must match the origin of the webview's page, even when the key is correct.
  EXPECT_TRUE(std::holds_alternative<Refusal>(admit_call(to_call_request(other, key, &check)).outcome));
  auto keyless = request("POST", {{"Origin", "https://site.example"}}, "{}");
  EXPECT_TRUE(std::holds_alternative<Refusal>(admit_call(to_call_request(keyless, key, &check)).outcome));
  auto module = request("POST", {{"Origin", "https://site.example"}, {std::string(kInvokeKeyHeader), key}}, "{}");
  module.webview_label = "m-chess_club";
  auto refused = admit_call(to_call_request(module, key, &check));
  ASSERT_TRUE(std::holds_alternative<Refusal>(refused.outcome));
  EXPECT_EQ(std::get<Refusal>(refused.outcome).text, "Command mw_cache_put not allowed by ACL");
  // A webview we did not build.
  auto stranger = module;
  stranger.webview_label.reset();
  EXPECT_TRUE(std::holds_alternative<Refusal>(admit_call(to_call_request(stranger, key, &check)).outcome));

  // An OPTIONS request is admitted as a preflight without a key and answered with 204.
  auto pre = admit_call(to_call_request(request("OPTIONS", {{"Origin", "https://site.example"}}, ""), key, &check));
  EXPECT_TRUE(std::holds_alternative<Preflight>(pre.outcome));
  EXPECT_EQ(preflight_answer(pre.origin).status, 204);

  auto json = request("POST",
                      {{"Origin", "https://site.example"},
                       {std::string(kInvokeKeyHeader), key},
                       {"Content-Type", "application/json"}},
                      R"({"url":"/lib/mw/a.js"})");
  auto a = admit_call(to_call_request(json, key, &check));
  ASSERT_TRUE(std::holds_alternative<Call>(a.outcome));
  // With a JSON content type, the body arrives as JsonText rather than RawBody, with its text
  // unchanged.
  EXPECT_EQ(std::get<JsonText>(std::get<Call>(a.outcome).payload).text, R"({"url":"/lib/mw/a.js"})");
}

TEST(Answers, HeaderBlockAndCors) {
  // The reason phrase comes from the status; CORS headers are added only for a non-empty origin.
  HttpAnswer a = call_answer(200, "application/octet-stream", std::string("\0x", 2), "https://site.example");
  EXPECT_EQ(a.reason, "OK");
  EXPECT_EQ(a.body, std::string("\0x", 2));
  const std::string block = header_block(a.headers);
  EXPECT_NE(block.find("Access-Control-Allow-Origin: https://site.example\r\n"), std::string::npos);
  // header_block joins headers with CR LF and no trailing separator, and Content-Type comes last:
  // the final 40 characters are the 2-byte separator plus the 38-character header.
  EXPECT_EQ(block.substr(block.size() - 40), "\r\nContent-Type: application/octet-stream");
  // No Origin: no CORS headers at all.
  EXPECT_EQ(header_block(call_answer(400, "text/plain; charset=utf-8", "no", "").headers),
            "Content-Type: text/plain; charset=utf-8");
  EXPECT_EQ(header_block({}), "");

  HttpAnswer missing = asset_answer(AssetResponse{404, "text/plain; charset=utf-8", "not found"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Not Found");
  // System messages end in a line break; a refusal is one line.
  EXPECT_EQ(body_read_refusal("The pipe has been ended.\r\n (0x8007006D)"),
            "the call's body could not be read: The pipe has been ended.   (0x8007006D)");
}

// PostedReply delivers at most once: eight threads race to resolve or reject, only the first
// answer is delivered, and destroying the last shared pointer adds nothing more.
TEST(PostedReplies, AnsweredOnceWhateverTheThread) {
  std::mutex m;
  std::vector<HttpAnswer> delivered;
  auto deliver = [&](HttpAnswer a) {
    std::lock_guard lock(m);
    delivered.push_back(std::move(a));
  };
  {
    auto reply = std::make_shared<PostedReply>("https://site.example", deliver);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([reply, i] {
        // Odd threads resolve with JSON and even ones reject, so the single delivered answer is a
        // 200 or a 400.
        if (i % 2) reply->resolve_json("{\"n\":" + std::to_string(i) + "}");
        else reply->reject("late " + std::to_string(i));
      });
    for (auto& t : threads) t.join();
  }
  ASSERT_EQ(delivered.size(), 1u);  // and the dropped channel added nothing
  EXPECT_TRUE(delivered[0].status == 200 || delivered[0].status == 400);

  delivered.clear();
  { PostedReply unanswered("", deliver); }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].status, 400);
  EXPECT_EQ(delivered[0].body, "the command gave no answer");

  delivered.clear();
  {
    PostedReply bytes("https://site.example", deliver);
    // resolve_bytes delivers the bytes unchanged and labels them octet-stream.
    bytes.resolve_bytes(std::string("\x00\x80", 2));
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].body, std::string("\x00\x80", 2));
  EXPECT_NE(header_block(delivered[0].headers).find("Content-Type: application/octet-stream"), std::string::npos);
}

// push reports Wake only for an item pushed into an empty queue and Queued for later ones; take
// hands over everything pending at once and leaves the queue empty.
TEST(MainQueue, KeepsOrderAcrossThreadsWakesOnceAndDropsAfterClose) {
  MainQueue q;
  std::atomic<int> wakes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&q, &wakes] {
      for (int i = 0; i < 100; ++i) {
        auto pushed = q.push([] {});
        ASSERT_NE(pushed, MainQueue::Pushed::Closed);
        if (pushed == MainQueue::Pushed::Wake) ++wakes;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wakes.load(), 1);  // one wake-up for everything pushed before the main thread took it
  EXPECT_EQ(q.take().size(), 400u);
  EXPECT_TRUE(q.take().empty());

  // Work queued from inside queued work runs in the same drain, after it, never inside it.
  std::vector<std::string> order;
  // drain takes a and b together, so the queue is empty while a runs and c's push reports Wake
  // again; c runs after b in the same drain call.
  ASSERT_EQ(q.push([&] {
    order.push_back("a");
    EXPECT_EQ(q.push([&] { order.push_back("c"); }), MainQueue::Pushed::Wake);
    q.drain();  // a modal loop inside the work: returns at once
    order.push_back("a-end");
  }), MainQueue::Pushed::Wake);
  ASSERT_EQ(q.push([&] { order.push_back("b"); }), MainQueue::Pushed::Queued);
  q.drain();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a-end", "b", "c"}));

  // An item pushed before close is dropped, so take returns nothing afterwards, and every later
  // push reports Closed.
  ASSERT_EQ(q.push([] {}), MainQueue::Pushed::Wake);
  q.close();
  EXPECT_EQ(q.push([] {}), MainQueue::Pushed::Closed);
  EXPECT_TRUE(q.take().empty());
}

}  // namespace
}  // namespace tarvel::platform
