// The WebView2 backend's decisions, fed with the events WebView2 would give.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/bridge_script.h"
#include "platform/windows/webview_logic.h"
#include "platform/windows/window_icon.h"
#include "support/json.h"

namespace tarvel::platform::win {
namespace {

// A rule that records what it was asked and allows the site.
struct RecordingRule {
  std::vector<std::string> asked;
  NavigationRule rule() {
    return [this](const std::string& url) {
      asked.push_back(url);
      return url.rfind("https://site.example/", 0) == 0;
    };
  }
};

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
    RecordingRule r;
    EXPECT_EQ(allow_top_navigation(r.rule(), c.uri), c.allowed) << c.uri;
    ASSERT_EQ(r.asked.size(), 1u) << c.uri;
    EXPECT_EQ(r.asked[0], c.rule_sees);
  }
  EXPECT_TRUE(allow_top_navigation(NavigationRule{}, "https://anything.example/"));
}

TEST(Navigation, NewWindowRequestsOnlyReachTheRule) {
  RecordingRule r;
  hand_on_new_window(r.rule(), "https://elsewhere.example/popup");
  hand_on_new_window(r.rule(), "https://site.example/");
  EXPECT_EQ(r.asked, (std::vector<std::string>{"https://elsewhere.example/popup", "https://site.example/"}));
  hand_on_new_window(NavigationRule{}, "https://x.example/");  // no rule: nothing to hand on
}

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
  std::string bytes("\x00\x01\xff\r\n", 5);
  auto a = admit_call(to_call_request(request("POST",
                                              {{"Origin", "https://site.example"},
                                               {std::string(INVOKE_KEY_HEADER), key},
                                               {"Content-Type", "application/octet-stream"},
                                               {"X-TQ-Meta", "%7B%7D"}},
                                              bytes),
                                      key, &check));
  auto* call = std::get_if<Call>(&a.outcome);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->command, "mw_cache_put");
  auto* raw = std::get_if<RawBody>(&call->payload);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->bytes, bytes);
  EXPECT_EQ(raw->headers.at("x-tq-meta"), "%7B%7D");
  EXPECT_EQ(raw->headers.count(std::string(INVOKE_KEY_HEADER)), 0u);
  EXPECT_EQ(checked, (std::vector<std::string>{"mw_cache_put main https://site.example/platform/mosswright/"}));
}

TEST_F(GateMapping, RefusalsPreflightAndJson) {
  // Another origin than the webview's page, no key, a window the check refuses.
  auto other = request("POST", {{"Origin", "https://evil.example"}, {std::string(INVOKE_KEY_HEADER), key}}, "{}");
  EXPECT_TRUE(std::holds_alternative<Refusal>(admit_call(to_call_request(other, key, &check)).outcome));
  auto keyless = request("POST", {{"Origin", "https://site.example"}}, "{}");
  EXPECT_TRUE(std::holds_alternative<Refusal>(admit_call(to_call_request(keyless, key, &check)).outcome));
  auto module = request("POST", {{"Origin", "https://site.example"}, {std::string(INVOKE_KEY_HEADER), key}}, "{}");
  module.webview_label = "m-chess_club";
  auto refused = admit_call(to_call_request(module, key, &check));
  ASSERT_TRUE(std::holds_alternative<Refusal>(refused.outcome));
  EXPECT_EQ(std::get<Refusal>(refused.outcome).text, "Command mw_cache_put not allowed by ACL");
  // A webview we did not build.
  auto stranger = module;
  stranger.webview_label.reset();
  EXPECT_TRUE(std::holds_alternative<Refusal>(admit_call(to_call_request(stranger, key, &check)).outcome));

  auto pre = admit_call(to_call_request(request("OPTIONS", {{"Origin", "https://site.example"}}, ""), key, &check));
  EXPECT_TRUE(std::holds_alternative<Preflight>(pre.outcome));
  EXPECT_EQ(preflight_answer(pre.origin).status, 204);

  auto json = request("POST",
                      {{"Origin", "https://site.example"},
                       {std::string(INVOKE_KEY_HEADER), key},
                       {"Content-Type", "application/json"}},
                      R"({"url":"/lib/mw/a.js"})");
  auto a = admit_call(to_call_request(json, key, &check));
  ASSERT_TRUE(std::holds_alternative<Call>(a.outcome));
  const auto& value = std::get<json::Value>(std::get<Call>(a.outcome).payload);
  EXPECT_EQ(json::to_compact(value), R"({"url":"/lib/mw/a.js"})");
}

TEST(Answers, HeaderBlockAndCors) {
  HttpAnswer a = call_answer(200, "application/octet-stream", std::string("\0x", 2), "https://site.example");
  EXPECT_EQ(a.reason, "OK");
  EXPECT_EQ(a.body, std::string("\0x", 2));
  const std::string block = header_block(a.headers);
  EXPECT_NE(block.find("Access-Control-Allow-Origin: https://site.example\r\n"), std::string::npos);
  EXPECT_EQ(block.substr(block.size() - 40), "\r\nContent-Type: application/octet-stream");
  // No Origin: no CORS headers at all.
  EXPECT_EQ(header_block(call_answer(400, "text/plain; charset=utf-8", "no", "").headers),
            "Content-Type: text/plain; charset=utf-8");
  EXPECT_EQ(header_block({}), "");

  HttpAnswer missing = asset_answer(AssetResponse{404, "text/plain; charset=utf-8", "not found"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Not Found");
}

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
    bytes.resolve_bytes(std::string("\x00\x80", 2));
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].body, std::string("\x00\x80", 2));
  EXPECT_NE(header_block(delivered[0].headers).find("Content-Type: application/octet-stream"), std::string::npos);
}

TEST(MainQueue, KeepsOrderAcrossThreadsAndDropsAfterClose) {
  MainQueue q;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&q, t] {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.push([] {}));
      (void)t;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(q.take().size(), 400u);
  EXPECT_TRUE(q.take().empty());

  std::vector<int> order;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.push([&order, i] { order.push_back(i); }));
  for (auto& fn : q.take()) fn();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  ASSERT_TRUE(q.push([] {}));
  q.close();
  EXPECT_FALSE(q.push([] {}));
  EXPECT_TRUE(q.take().empty());
}

TEST(Sizes, IconEdgeAndDpi) {
  EXPECT_EQ(default_icon_edge(48), 48);
  EXPECT_EQ(default_icon_edge(32), 32);
  EXPECT_EQ(default_icon_edge(0), 32);
  EXPECT_EQ(default_icon_edge(-5), 32);
  EXPECT_EQ(scale_to_dpi(1280, 96), 1280);
  EXPECT_EQ(scale_to_dpi(820, 144), 1230);
  EXPECT_EQ(scale_to_dpi(400, 120), 500);
}

}  // namespace
}  // namespace tarvel::platform::win
