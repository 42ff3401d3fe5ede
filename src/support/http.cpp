#include "support/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>

#include "platform/os/memory.h"
#include "support/ascii.h"
#include "support/build_config.h"
#include "support/ca_roots.h"

namespace tarvel::support {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The root list parsed once and shared by every connection: parsing it per call costs more
// than the whole exchange with a small answer.
X509_STORE* shared_roots() {
  static X509_STORE* store = [] {
    X509_STORE* st = X509_STORE_new();
    const std::string_view pem = ca_roots_pem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(st, cert);
      X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
    return st;
  }();
  return store;
}

CURLcode use_shared_roots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = shared_roots();
  if (!store || X509_STORE_up_ref(store) != 1) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Head of the response being received; redirects start it anew.
struct Head {
  long refused_status = 0;  // a final status of 400 or more: the transfer was stopped there
  std::optional<std::string> etag;
  bool location = false;
  CURL* easy = nullptr;
  // Called at the end of the final head (not a redirect being followed); false stops the transfer.
  std::function<bool(long status)> on_final_head;
  std::chrono::steady_clock::time_point* last_data = nullptr;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* head = static_cast<Head*>(user);
  const std::size_t len = size * n;
  if (head->last_data) *head->last_data = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    head->etag.reset();
    head->location = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(head->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 400) {
      // No redirect follows a status like this: stop before the body.
      head->refused_status = code;
      return 0;
    }
    const bool interim = code < 200 || (code >= 300 && code != 304 && head->location);
    if (!interim && head->on_final_head && !head->on_final_head(code)) return 0;
    return len;
  }
  if (starts_with_ascii_nocase(line, "location:")) head->location = true;
  if (!head->etag && starts_with_ascii_nocase(line, "etag:")) head->etag = std::string(trim(line.substr(5)));
  return len;
}

// Settings both kinds of request share.
Result<Easy> make_easy(const std::string& url, char* errbuf, Head& head) {
  global_init();
  Easy easy(curl_easy_init());
  if (!easy) return fail("the HTTP client could not be made");
  CURL* c = easy.get();
  head.easy = c;
  errbuf[0] = '\0';
  const bool set =
      curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
      // An empty proxy turns proxies off, the environment's variables included.
      curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      // Only the built-in roots: no bundle file, no certificate folder of the system.
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_shared_roots) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HEADERDATA, &head) == CURLE_OK;
  if (!set) return fail("the HTTP client could not be set up");
  return easy;
}

// Visible characters, space, tab and bytes above 0x7f, as a header value may hold.
bool valid_header_value(std::string_view v) {
  for (unsigned char ch : v)
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;
  return true;
}

std::string client_error(CURLcode rc, const char* errbuf) {
  if (errbuf[0] != '\0') return std::string(trim(errbuf));
  return curl_easy_strerror(rc);
}

std::uint16_t response_code(CURL* c) {
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<std::uint16_t>(code);
}

// ---- http_fetch ----

struct FetchBody {
  std::string* body = nullptr;
  std::uint64_t limit = 0;
  bool cut = false;
  bool reserved = false;
  CURL* easy = nullptr;
  // With a sink the body goes there instead of into *body.
  const FetchSink* sink = nullptr;
  const Head* head = nullptr;
  bool started = false;
  std::uint64_t received = 0;
  std::optional<std::string> sink_error;
};

bool start_sink(FetchBody& b) {
  if (b.started) return true;
  b.started = true;
  if (!b.sink->on_start) return true;
  auto r = b.sink->on_start(response_code(b.easy));
  if (!r) b.sink_error = r.error();
  return static_cast<bool>(r);
}

// The body of a redirect is nobody's: with a token the first redirect is taken by hand, so the
// client hands its body on like any other.
bool is_redirect_body(const FetchBody& b) {
  const std::uint16_t status = response_code(b.easy);
  return status >= 300 && status < 400 && status != 304 && b.head->location;
}

// The sink's side of on_fetch_body: memory stays at the client's own buffer.
size_t on_sink_body(FetchBody& b, const char* data, size_t len) {
  if (!start_sink(b)) return 0;
  const std::uint64_t room = b.limit - b.received;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len, room));
  if (take > 0 && b.sink->on_bytes) {
    if (auto r = b.sink->on_bytes(std::string_view(data, take)); !r) {
      b.sink_error = r.error();
      return 0;
    }
  }
  b.received += take;
  if (len > take) {
    b.cut = true;
    return 0;  // stops the transfer; the caller takes it as the end of the body
  }
  return len;
}

// A large body touches every page of fresh memory once; in 2 MiB pages that costs far fewer
// faults. Memory is still only taken as the body arrives.
void prefer_huge_pages(std::string& s) {
  constexpr std::size_t huge = 2u << 20;
  if (s.capacity() >= 4 * huge) platform::advise_huge_pages(s.data(), s.capacity());
}

size_t on_fetch_body(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<FetchBody*>(user);
  const std::size_t len = size * n;
  if (is_redirect_body(*b)) return len;
  if (b->sink) return on_sink_body(*b, data, len);
  if (!b->reserved) {
    b->reserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(b->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      b->body->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(length), b->limit)));
      prefer_huge_pages(*b->body);  // still empty: nothing touched yet
    }
  }
  const std::uint64_t room = b->limit - b->body->size();
  const std::size_t want = b->body->size() + static_cast<std::size_t>(std::min<std::uint64_t>(len, room));
  if (want > b->body->capacity()) {
    // Grown here rather than by append, so that each new buffer gets the page advice too
    // (gzip or chunked answers give no usable length up front).
    // Fresh pages are what costs, not address space: grow fourfold so that few bytes are ever
    // copied, and advise before the old bytes are copied in so they land in huge pages too.
    std::string grown;
    grown.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(want, 4 * b->body->capacity()), b->limit)));
    prefer_huge_pages(grown);
    grown.append(*b->body);
    b->body->swap(grown);
  }
  if (len > room) {
    b->body->append(data, static_cast<std::size_t>(room));
    b->cut = true;
    return 0;  // stops the transfer; the caller takes it as the end of the body
  }
  b->body->append(data, len);
  return len;
}

// ---- http_download ----

struct DownloadState {
  const DownloadHandlers* handlers;
  const DownloadOptions* options;
  CURL* easy;
  std::string chunk;  // the one buffer, kDownloadChunk bytes
  std::uint64_t seen = 0;
  std::uint64_t delivered = 0;
  bool started = false;
  bool cut = false;
  bool stalled = false;
  std::optional<std::string> sink_error;
  std::chrono::steady_clock::time_point last_data;
};

bool ensure_started(DownloadState& s, long status) {
  if (s.started) return true;
  s.started = true;
  if (s.handlers->on_start) {
    auto r = s.handlers->on_start(static_cast<std::uint16_t>(status));
    if (!r) {
      s.sink_error = r.error();
      return false;
    }
  }
  return true;
}

bool flush(DownloadState& s) {
  if (s.chunk.empty()) return true;
  const std::size_t size = s.chunk.size();
  Result<void> r = ok();
  if (s.handlers->on_buffer) r = s.handlers->on_buffer(s.chunk);
  else if (s.handlers->on_chunk) r = s.handlers->on_chunk(s.chunk);
  s.chunk.clear();
  // A sink that swapped in a smaller buffer would otherwise make it grow chunk by chunk.
  if (s.chunk.capacity() < kDownloadChunk) s.chunk.reserve(kDownloadChunk);
  if (!r) {
    s.sink_error = r.error();
    return false;
  }
  s.delivered += size;
  return true;
}

size_t on_download_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<DownloadState*>(user);
  const std::size_t len = size * n;
  s->last_data = std::chrono::steady_clock::now();
  if (!ensure_started(*s, response_code(s->easy))) return 0;
  std::string_view rest(data, len);
  const std::uint64_t room = s->options->body_limit - s->seen;
  if (rest.size() > room) {
    rest = rest.substr(0, static_cast<std::size_t>(room));
    s->cut = true;
  }
  s->seen += rest.size();
  while (!rest.empty()) {
    const std::size_t take = std::min(rest.size(), kDownloadChunk - s->chunk.size());
    s->chunk.append(rest.data(), take);
    rest.remove_prefix(take);
    if (s->chunk.size() == kDownloadChunk && !flush(*s)) return 0;
  }
  // Time spent in the sink is not the server's silence.
  s->last_data = std::chrono::steady_clock::now();
  return s->cut ? 0 : len;
}

int on_download_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<DownloadState*>(user);
  if (std::chrono::steady_clock::now() - s->last_data > s->options->read_timeout) {
    s->stalled = true;
    return 1;
  }
  return 0;
}

std::string stall_text(std::chrono::milliseconds t) {
  const auto ms = t.count();
  if (ms % 1000 == 0) return "Operation timed out: no data received for " + std::to_string(ms / 1000) + " seconds";
  return "Operation timed out: no data received for " + std::to_string(ms) + " milliseconds";
}

}  // namespace

std::chrono::milliseconds download_read_timeout() {
  const std::chrono::milliseconds standard{60000};
  if (kTestCaPath.empty()) return standard;
  const char* text = std::getenv("TARVEL_TEST_READ_TIMEOUT_MS");
  if (!text || !*text) return standard;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  return (*end == '\0' && ms > 0) ? std::chrono::milliseconds(ms) : standard;
}

std::uint64_t fetch_body_limit() {
  if (kTestCaPath.empty()) return kFetchBodyLimit;
  const char* text = std::getenv("TARVEL_TEST_FETCH_BODY_LIMIT");
  if (!text || !*text) return kFetchBodyLimit;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  return (*end == '\0' && n > 0 && n < kFetchBodyLimit) ? n : kFetchBodyLimit;
}

namespace {

constexpr long kMaxRedirects = 5;

// One exchange of http_fetch. With `follow` false a redirect is not taken: its target is put in
// *redirect_to and the caller goes on from there.
Result<Fetched> fetch_one(const std::string& url, const std::string& asked, const std::optional<std::string>& bearer,
                          const std::optional<std::string>& if_none_match, long timeout_ms, long max_redirects,
                          std::string* redirect_to, const FetchSink* sink) {
  char errbuf[CURL_ERROR_SIZE];
  Head head;
  auto easy = make_easy(url, errbuf, head);
  if (!easy) return fail(easy.error());
  CURL* c = easy->get();

  Slist headers;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  if (bearer && !add("Authorization: Bearer " + *bearer)) return fail("out of memory");
  if (if_none_match && !add("If-None-Match: " + *if_none_match)) return fail("out of memory");

  Fetched out;
  FetchBody body;
  body.body = &out.body;
  body.limit = fetch_body_limit();
  body.easy = c;
  body.sink = sink;
  body.head = &head;
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 64L * 1024L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_fetch_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (redirect_to) curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  else curl_easy_setopt(c, CURLOPT_MAXREDIRS, max_redirects);

  const CURLcode rc = curl_easy_perform(c);
  if (head.refused_status) return fail(asked + " answered " + std::to_string(head.refused_status));
  if (body.sink_error) return fail(*body.sink_error);
  if (rc == CURLE_TOO_MANY_REDIRECTS) return fail("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.cut)) return fail(client_error(rc, errbuf));
  out.status = response_code(c);
  out.etag = std::move(head.etag);
  out.cut = body.cut;
  out.length = sink ? body.received : out.body.size();
  if (redirect_to && out.status >= 300 && out.status < 400 && out.status != 304) {
    const char* target = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) *redirect_to = target;
  }
  // An empty body is still a body: the sink hears of it, unless the caller goes on elsewhere.
  if (sink && !(redirect_to && !redirect_to->empty()) && !start_sink(body))
    return fail(*body.sink_error);
  return out;
}

// Scheme, host and port of an absolute address (the port filled in when it is the scheme's
// own), or none when curl cannot read it. Read as curl reads it: that is where it connects.
struct Origin {
  std::string scheme, host, port;
};
std::optional<Origin> origin_of(const std::string& url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin o;
  for (auto [part, out, flags] : {std::tuple{CURLUPART_SCHEME, &o.scheme, 0u},
                                  std::tuple{CURLUPART_HOST, &o.host, 0u},
                                  std::tuple{CURLUPART_PORT, &o.port, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    *out = text;
    curl_free(text);
  }
  return o;
}

bool same_origin(const std::string& a, const std::string& b) {
  const auto x = origin_of(a), y = origin_of(b);
  return x && y && equals_ascii_nocase(x->scheme, y->scheme) && equals_ascii_nocase(x->host, y->host) &&
         x->port == y->port;
}

Result<Fetched> fetch(const std::string& url, const std::optional<std::string>& bearer,
                      const std::optional<std::string>& if_none_match, unsigned timeout_seconds,
                      const FetchSink* sink) {
  // A line break in a value would let it add headers of its own: refuse such values.
  if (bearer && !valid_header_value(*bearer)) return fail("invalid header value for Authorization");
  if (if_none_match && !valid_header_value(*if_none_match)) return fail("invalid header value for If-None-Match");
  // Zero means "no limit" to curl; a zero-second budget is spent at once instead.
  const long timeout_ms =
      timeout_seconds == 0 ? 1L : static_cast<long>(std::min<unsigned long long>(timeout_seconds * 1000ULL, LONG_MAX));
  if (!bearer) return fetch_one(url, url, std::nullopt, if_none_match, timeout_ms, kMaxRedirects, nullptr, sink);

  // The token stays within the origin asked for: redirects are taken here one by one while they
  // stay there, and once one leaves it curl follows the rest without the token, so a redirect
  // back never gets it either.
  const auto start = std::chrono::steady_clock::now();
  auto left_ms = [&] {
    return timeout_ms - static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
  };
  std::string at = url;
  for (long redirects = 0;; ++redirects) {
    std::string next;
    auto r = fetch_one(at, url, bearer, if_none_match, std::max(1L, left_ms()), 0, &next, sink);
    if (!r || next.empty()) return r;
    if (redirects == kMaxRedirects) return fail("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    const long left = left_ms();
    if (left <= 0) return fail("Operation timed out after " + std::to_string(timeout_ms - left) + " milliseconds");
    if (!same_origin(url, next))
      return fetch_one(next, url, std::nullopt, if_none_match, left, kMaxRedirects - redirects - 1, nullptr, sink);
    at = std::move(next);
  }
}

}  // namespace

Result<Fetched> http_fetch(const std::string& url, const std::optional<std::string>& bearer,
                           const std::optional<std::string>& if_none_match, unsigned timeout_seconds) {
  return fetch(url, bearer, if_none_match, timeout_seconds, nullptr);
}

Result<Fetched> http_fetch(const std::string& url, const std::optional<std::string>& bearer,
                           const std::optional<std::string>& if_none_match, unsigned timeout_seconds,
                           const FetchSink& sink) {
  return fetch(url, bearer, if_none_match, timeout_seconds, &sink);
}

tl::expected<Downloaded, DownloadError> http_download(const std::string& url, const DownloadHandlers& handlers,
                                                      const DownloadOptions& options) {
  char errbuf[CURL_ERROR_SIZE];
  DownloadState s;
  s.handlers = &handlers;
  s.options = &options;
  Head head;
  head.last_data = &s.last_data;
  head.on_final_head = [&s](long status) { return ensure_started(s, status); };
  auto easy = make_easy(url, errbuf, head);
  if (!easy) return tl::unexpected(DownloadError{DownloadStage::Start, easy.error()});
  CURL* c = easy->get();
  s.easy = c;
  s.chunk.reserve(kDownloadChunk);
  s.last_data = std::chrono::steady_clock::now();

  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadChunk));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_download_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_download_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);

  const CURLcode rc = curl_easy_perform(c);
  auto error = [&](DownloadStage stage, std::string text) {
    return tl::unexpected(DownloadError{stage, std::move(text)});
  };
  if (head.refused_status) {
    const char* final_url = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url);
    long redirects = 0;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
    std::string text = std::string(final_url ? final_url : url.c_str()) + ": status code " +
                       std::to_string(head.refused_status);
    if (redirects > 0) text += " (redirected from " + url + ")";
    return error(DownloadStage::Start, std::move(text));
  }
  if (s.sink_error) return error(DownloadStage::Sink, *s.sink_error);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && s.cut)) {
    const std::string text = s.stalled ? stall_text(options.read_timeout) : client_error(rc, errbuf);
    if (!s.started) return error(DownloadStage::Start, text);
    // What arrived before the failure still reaches the sink.
    if (!flush(s)) return error(DownloadStage::Sink, *s.sink_error);
    return error(DownloadStage::Body, text);
  }
  if (!ensure_started(s, response_code(c)) || !flush(s)) return error(DownloadStage::Sink, *s.sink_error);
  return Downloaded{response_code(c), s.delivered, s.cut};
}

}  // namespace tarvel::support
