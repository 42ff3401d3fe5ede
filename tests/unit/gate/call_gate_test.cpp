/*
 * Drives admit_call with requests from Gate, which start well-formed and are spoiled one field or
 * header at a time, while Gate records every call to the permission check so a test can tell
 * whether a refusal came before it. An Admission carries the outcome, a Call, a Refusal or a
 * Preflight, and the origin to echo in CORS headers. Later tests cover cors_headers,
 * address_origin and deliver_call, where a RecordingReply logs each answer the dispatcher or
 * deliver_call gives. The last test runs names through the real permission tables and checks how
 * refusals and not-found answers show control and invalid bytes.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lib/context/permissions.h"
#include "platform/call_gate.h"

using namespace tarvel;
using namespace tarvel::platform;

namespace {

// The header's key and the gate's invoke_key start equal; cases change one character, drop one,
// remove the header or empty both.
const std::string KEY(64, 'a');
const std::string PAGE = "https://localhost/app/";
const std::string ORIGIN = "https://localhost";
// Every refusal that comes before the permission check gives this one text, naming the default
// command.
const std::string ACL = "Command mw_cache_info not allowed by ACL";

struct SeenCheck {
  std::string command, window, webview, url;
};

// A well-formed call from the main window's page on the site; each case spoils one thing.
struct Gate {
  std::vector<SeenCheck> seen;
  // The lambda captures this, so request() hands out a pointer into this Gate; each loop iteration
  // below builds a fresh Gate and keeps it alive while its request is admitted.
  PermissionCheck check = [this](const std::string& command, const std::string& window, const std::string& webview,
                                 const std::string& url) -> Result<void> {
    seen.push_back({command, window, webview, url});
    // Refuses only refused_here, with text the gate must pass on unchanged.
    if (command == "refused_here") return fail("no grant for refused_here on " + url);
    return ok();
  };

  // Origin equals the origin of page_url, the key header matches invoke_key, and the page belongs
  // to the main webview.
  CallRequest request(std::string path = "/mw_cache_info") {
    CallRequest r;
    r.method = "POST";
    r.path = std::move(path);
    r.headers = {{"Origin", ORIGIN}, {"Content-Type", "application/json"}, {"tarvel-invoke-key", KEY}};
    r.body = "{}";
    r.webview_label = "main";
    r.page_url = PAGE;
    r.invoke_key = KEY;
    r.permission_check = &check;
    return r;
  }
};

void set_header(CallRequest& r, const std::string& name, std::optional<std::string> value) {
  // Drops every header of exactly that name, then adds one when a value is given; nullopt only
  // removes it.
  std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
  if (value) r.headers.emplace_back(name, *value);
}

std::string refusal(const Admission& a) {
  // Any outcome but a refusal shows as (admitted), so a missed refusal fails with a readable
  // value.
  auto* r = std::get_if<Refusal>(&a.outcome);
  return r ? r->text : "(admitted)";
}

}  // namespace

TEST(CallGate, RefusesBeforeThePermissionCheck) {
  struct Case {
    const char* name;
    std::function<void(CallRequest&)> spoil;
  };
  const Case cases[] = {
      {"no key", [](CallRequest& r) { set_header(r, "tarvel-invoke-key", std::nullopt); }},
      {"wrong key", [](CallRequest& r) { set_header(r, "tarvel-invoke-key", std::string(63, 'a') + "b"); }},
      {"short key", [](CallRequest& r) { set_header(r, "tarvel-invoke-key", KEY.substr(1)); }},
      {"empty key", [](CallRequest& r) { set_header(r, "tarvel-invoke-key", ""); }},
      {"gate without a key",
       [](CallRequest& r) {
         // A gate with an empty key refuses even a matching empty header.
         r.invoke_key = "";
         set_header(r, "tarvel-invoke-key", "");
       }},
      {"unknown webview", [](CallRequest& r) { r.webview_label.reset(); }},
      {"no Origin", [](CallRequest& r) { set_header(r, "Origin", std::nullopt); }},
      {"empty Origin", [](CallRequest& r) { set_header(r, "Origin", ""); }},
      {"null Origin", [](CallRequest& r) { set_header(r, "Origin", "null"); }},
      {"other host", [](CallRequest& r) { set_header(r, "Origin", "https://other.localhost"); }},
      {"other port", [](CallRequest& r) { set_header(r, "Origin", "https://localhost:8443"); }},
      {"other scheme", [](CallRequest& r) { set_header(r, "Origin", "http://localhost"); }},
      {"Origin with a path", [](CallRequest& r) { set_header(r, "Origin", ORIGIN + "/"); }},
      {"page without a host",
       [](CallRequest& r) {
         // about:blank has no host, so even the null Origin such a page sends cannot match.
         r.page_url = "about:blank";
         set_header(r, "Origin", "null");
       }},
      {"page address unreadable", [](CallRequest& r) { r.page_url = ""; }},
      // The bridge's document origin stands in for an absent Origin only, and only beside the key.
      {"no Origin, a frame of another origin",
       [](CallRequest& r) {
         // The document origin differs from the page's origin, so it cannot stand in.
         set_header(r, "Origin", std::nullopt);
         set_header(r, "tarvel-document-origin", "https://elsewhere.example");
       }},
      {"no Origin, document origin without the key",
       [](CallRequest& r) {
         set_header(r, "Origin", std::nullopt);
         set_header(r, "tarvel-invoke-key", std::nullopt);
         set_header(r, "tarvel-document-origin", ORIGIN);
       }},
      {"other Origin beside the page's document origin",
       [](CallRequest& r) {
         // A present Origin is used over the document origin, and this one does not match the
         // page.
         set_header(r, "Origin", "https://elsewhere.example");
         set_header(r, "tarvel-document-origin", ORIGIN);
       }},
      {"no permission check", [](CallRequest& r) { r.permission_check = nullptr; }},
  };
  // Each case must be refused with the ACL text and leave seen empty, showing the check never ran.
  for (const auto& c : cases) {
    Gate g;
    CallRequest r = g.request();
    c.spoil(r);
    EXPECT_EQ(refusal(admit_call(std::move(r))), ACL) << c.name;
    EXPECT_TRUE(g.seen.empty()) << c.name;
  }
  // A PermissionCheck holding no function is refused like a null pointer.
  PermissionCheck empty;
  Gate g;
  CallRequest r = g.request();
  r.permission_check = &empty;
  EXPECT_EQ(refusal(admit_call(std::move(r))), ACL);
}

TEST(CallGate, AdmitsPagesWhoseOriginIsTheWebviewsAddress) {
  struct Case {
    std::string page, origin;
  } cases[] = {
      {PAGE, ORIGIN},
      {"tarvel://localhost/index.html", "tarvel://localhost"},
      {"https://localhost:8443/x?q#f", "https://localhost:8443"},
      {"https://localhost:443/x", "https://localhost"},  // the web leaves a default port out
      {"http://[::1]:8080/", "http://[::1]:8080"},
  };
  // The admitted origin is the page's origin as address_origin forms it, so an https page on port
  // 443 matches an Origin without the port.
  for (const auto& c : cases) {
    Gate g;
    CallRequest r = g.request();
    r.page_url = c.page;
    set_header(r, "Origin", c.origin);
    Admission a = admit_call(std::move(r));
    ASSERT_TRUE(std::holds_alternative<Call>(a.outcome)) << c.page << ": " << refusal(a);
    // The check runs once, with the decoded command, the webview label as both window and webview,
    // and the page address.
    ASSERT_EQ(g.seen.size(), 1u);
    EXPECT_EQ(g.seen[0].command, "mw_cache_info");
    EXPECT_EQ(g.seen[0].window, "main");
    EXPECT_EQ(g.seen[0].webview, "main");
    EXPECT_EQ(g.seen[0].url, c.page);
    EXPECT_EQ(a.origin, c.origin);
  }
}

TEST(CallGate, HeaderNamesAreMatchedInAnyCase) {
  Gate g;
  CallRequest r = g.request();
  // Every header name in another case, and JSON is still recognised from Content-TYPE.
  r.headers = {{"ORIGIN", ORIGIN}, {"Content-TYPE", "application/json"}, {"Tarvel-Invoke-Key", KEY}};
  Admission a = admit_call(std::move(r));
  ASSERT_TRUE(std::holds_alternative<Call>(a.outcome)) << refusal(a);
  EXPECT_TRUE(std::holds_alternative<JsonText>(std::get<Call>(a.outcome).payload));
}

TEST(CallGate, PermissionCheckTextIsTheRefusal) {
  Gate g;
  // The check ran and refused, so its own text replaces the ACL text.
  Admission a = admit_call(g.request("/refused_here"));
  EXPECT_EQ(refusal(a), "no grant for refused_here on " + PAGE);
  EXPECT_EQ(a.origin, ORIGIN);  // the refusal still carries CORS headers
}

TEST(CallGate, CommandNamesArePercentDecoded) {
  Gate g;
  // %3A and %7C decode to : and |, and the decoded name is what both the check and the Call see.
  Admission a = admit_call(g.request("/plugin%3Aopener%7Copen_url"));
  ASSERT_TRUE(std::holds_alternative<Call>(a.outcome)) << refusal(a);
  EXPECT_EQ(std::get<Call>(a.outcome).command, "plugin:opener|open_url");
  EXPECT_EQ(g.seen.at(0).command, "plugin:opener|open_url");

  CallRequest r = g.request("/plugin%3Aopener%7Copen_url");
  // Without a webview label the refusal still names the decoded command.
  r.webview_label.reset();
  EXPECT_EQ(refusal(admit_call(std::move(r))), "Command plugin:opener|open_url not allowed by ACL");
  // Escapes that do not decode stay as they are.
  r = g.request("/a%zz%2");
  // Removing the key forces a refusal, whose text shows the name as it came.
  set_header(r, "tarvel-invoke-key", std::nullopt);
  EXPECT_EQ(refusal(admit_call(std::move(r))), "Command a%zz%2 not allowed by ACL");
}

TEST(CallGate, JsonArgumentsAreCarriedAsTheyCame) {
  // The dispatcher parses them where the command runs, so text that does not parse is
  // admitted as it stands too.
  Gate g;
  // Valid JSON, a lone brace, nothing, and JSON with trailing text are each carried untouched; a
  // charset parameter still counts as JSON.
  for (std::string body : {R"({"url":"/lib/x","n":[1,2]})", "{", "", "{\"a\":1} x"}) {
    CallRequest r = g.request();
    set_header(r, "Content-Type", "application/json; charset=utf-8");
    r.body = body;
    Admission a = admit_call(std::move(r));
    ASSERT_TRUE(std::holds_alternative<Call>(a.outcome)) << refusal(a);
    EXPECT_EQ(std::get<JsonText>(std::get<Call>(a.outcome).payload).text, body);
  }
}

TEST(CallGate, RawBodyKeepsHeadersLowerCasedWithoutTheKey) {
  Gate g;
  CallRequest r = g.request();
  r.headers = {{"Origin", ORIGIN},
               {"Content-Type", "application/octet-stream"},
               {"X-TQ-Meta", "%7B%7D"},
               {"x-tq-meta", "last"},
               {"Tarvel-Invoke-Key", KEY}};
  // Six bytes including a NUL and 0xff, built with a length so the NUL is kept.
  r.body = std::string("\0\x01\xff raw", 6);
  Admission a = admit_call(std::move(r));
  ASSERT_TRUE(std::holds_alternative<Call>(a.outcome)) << refusal(a);
  const auto& raw = std::get<RawBody>(std::get<Call>(a.outcome).payload);
  EXPECT_EQ(raw.bytes, std::string("\0\x01\xff raw", 6));
  // Names are lower-cased, the later of two same-named headers wins, and the key header is left
  // out.
  EXPECT_EQ(raw.headers, (std::map<std::string, std::string>{
                             {"content-type", "application/octet-stream"}, {"origin", ORIGIN}, {"x-tq-meta", "last"}}));

  // No content type at all is a raw body too; so is a JSON type only in another case.
  for (std::optional<std::string> type : {std::optional<std::string>(), std::optional<std::string>("Application/JSON")}) {
    CallRequest r = g.request();
    // nullopt removes Content-Type, and Application/JSON does not count as JSON, so both bodies
    // come as RawBody.
    set_header(r, "Content-Type", type);
    r.body = "{";
    Admission a = admit_call(std::move(r));
    ASSERT_TRUE(std::holds_alternative<Call>(a.outcome)) << refusal(a);
    EXPECT_EQ(std::get<RawBody>(std::get<Call>(a.outcome).payload).bytes, "{");
  }
}

TEST(CallGate, OptionsIsAPreflightWithoutChecks) {
  CallRequest r;
  r.method = "OPTIONS";
  r.path = "/mw_cache_info";
  r.headers = {{"Origin", "https://elsewhere.example"}};
  // No key, page, webview or check is set: a preflight is answered whatever its Origin, and that
  // Origin is echoed.
  Admission a = admit_call(r);
  EXPECT_TRUE(std::holds_alternative<Preflight>(a.outcome));
  EXPECT_EQ(a.origin, "https://elsewhere.example");
  EXPECT_TRUE(a.origin_header);
  // A webview that shows no Origin still gets a preflight the call can pass.
  r.headers.clear();
  a = admit_call(r);
  EXPECT_TRUE(std::holds_alternative<Preflight>(a.outcome));
  // With no Origin the echo is * and origin_header is false.
  EXPECT_EQ(a.origin, "*");
  EXPECT_FALSE(a.origin_header);
}

TEST(CallGate, DocumentOriginStandsInForAnAbsentOrigin) {
  Gate g;
  CallRequest r = g.request();
  set_header(r, "Origin", std::nullopt);
  // The Origin is removed, the document origin equals the page's origin, and the key is still
  // present.
  set_header(r, "tarvel-document-origin", ORIGIN);
  set_header(r, "Content-Type", "application/octet-stream");
  Admission a = admit_call(std::move(r));
  ASSERT_TRUE(std::holds_alternative<Call>(a.outcome)) << refusal(a);
  EXPECT_EQ(a.origin, ORIGIN);  // echoed in the CORS headers
  EXPECT_FALSE(a.origin_header);
  EXPECT_EQ(std::get<RawBody>(std::get<Call>(a.outcome).payload).headers.count("tarvel-document-origin"), 0u);
  ASSERT_EQ(g.seen.size(), 1u);
  EXPECT_EQ(g.seen[0].url, PAGE);
}

TEST(CallGate, CorsHeadersEchoTheOrigin) {
  // An empty origin gives no CORS headers at all.
  EXPECT_TRUE(cors_headers("").empty());
  auto h = cors_headers(ORIGIN);
  EXPECT_EQ(h, (std::vector<std::pair<std::string, std::string>>{{"Access-Control-Allow-Origin", ORIGIN},
                                                                  {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                                                                  {"Access-Control-Allow-Headers", "*"},
                                                                  {"Access-Control-Max-Age", "600"},
                                                                  {"Vary", "Origin"}}));
}

TEST(CallGate, AddressOrigin) {
  // Scheme and host are lower-cased, user info and path dropped, and a port kept unless it is the
  // default, 443 for https or 80 for http; tarvel keeps every port. file, about, data and blob
  // addresses, and those with no host, give an empty origin.
  const std::pair<const char*, const char*> cases[] = {
      {"https://localhost/a", "https://localhost"},
      {"HTTPS://LocalHost:443/a", "https://localhost"},
      {"http://localhost:80/", "http://localhost"},
      {"http://localhost:443/", "http://localhost:443"},
      {"https://user:pw@h.example:8443/", "https://h.example:8443"},
      {"https://[::1]/", "https://[::1]"},
      {"tarvel://localhost/index.html", "tarvel://localhost"},
      {"tarvel://localhost:80/", "tarvel://localhost:80"},
      {"file:///tmp/x", ""},
      {"about:blank", ""},
      {"data:text/html,x", ""},
      {"blob:https://localhost/1234", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(address_origin(in), want) << in;
}

namespace {

// Each answer is recorded with its kind, so one vector shows the order across several calls.
struct RecordingReply : ReplyChannel {
  std::vector<std::string> answers;
  void resolve_json(std::string s) override { answers.push_back("json " + s); }
  void resolve_bytes(std::string s) override { answers.push_back("bytes " + s); }
  void reject(std::string s) override { answers.push_back("reject " + s); }
};

Call call_to(std::shared_ptr<RecordingReply> reply) {
  Call c;
  c.command = "plugin:x|y";
  c.payload = json::Value(json::Object{});
  c.reply = std::move(reply);
  return c;
}

}  // namespace

TEST(CallGate, DeliverAnswersWhatTheDispatcherDoesNot) {
  auto reply = std::make_shared<RecordingReply>();
  // The dispatcher answers and returns true, so deliver_call adds nothing.
  deliver_call(call_to(reply), [](Call c) {
    c.reply->resolve_json(c.command == "plugin:x|y" ? "true" : "false");
    return true;
  });
  // A dispatcher returning false, an empty Dispatcher, and one that throws are each answered by
  // deliver_call: not found twice, then the exception's text.
  deliver_call(call_to(reply), [](Call) { return false; });
  deliver_call(call_to(reply), Dispatcher());
  deliver_call(call_to(reply), [](Call) -> bool { throw std::runtime_error("the handler broke"); });
  EXPECT_EQ(reply->answers, (std::vector<std::string>{"json true", "reject Command plugin:x|y not found",
                                                      "reject Command plugin:x|y not found",
                                                      "reject the handler broke"}));
}

TEST(CallGate, RefusalsNameTheCommandAsSentOnOneLine) {
  // The real permission tables, as the program uses them.
  const PermissionCheck tables = [](const std::string& command, const std::string& window, const std::string& webview,
                                    const std::string& url) {
    return context::check_command_permission(command, window, webview, url);
  };
  struct Case {
    std::string path, shown;
  } cases[] = {
      {"/mw_cache_info%00x", "mw_cache_info\\0x"},
      {"/mw_cache_info%0ax", "mw_cache_info\\nx"},
      {"/a%0d%0a%09b", "a\\r\\n\\tb"},
      {"/a%1bb%7f%c2%85", "a\\u{1b}b\\u{7f}\\u{85}"},
      {"/a%e2%80%a8b", "a\\u{2028}b"},
      {"/a%5c0b", "a\\\\0b"},
      {"/a%22b", "a\"b"},
      {"/caf%c3%a9", "caf\xc3\xa9"},
      {"/a%ffb", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) {
    Gate g;
    CallRequest before = g.request(c.path);  // refused by the gate itself
    set_header(before, "tarvel-invoke-key", std::nullopt);
    CallRequest checked = g.request(c.path);  // refused by the tables
    checked.permission_check = &tables;
    // The gate's own refusal and the tables' refusal must show the name the same way.
    for (CallRequest* r : {&before, &checked})
      EXPECT_EQ(refusal(admit_call(std::move(*r))), "Command " + c.shown + " not allowed by ACL") << c.path;

    // A name the gate let through and no dispatcher takes.
    Admission a = admit_call(g.request(c.path));
    ASSERT_TRUE(std::holds_alternative<Call>(a.outcome)) << c.path;
    auto reply = std::make_shared<RecordingReply>();
    Call call = std::move(std::get<Call>(a.outcome));
    call.reply = reply;
    deliver_call(std::move(call), [](Call) { return false; });
    // The not-found answer escapes the name just as the refusals do.
    EXPECT_EQ(reply->answers, std::vector<std::string>{"reject Command " + c.shown + " not found"}) << c.path;
  }
}
