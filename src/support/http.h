#pragma once
// HTTPS GET for the site: a whole-body fetch and a streaming download.
// Each call makes its own client (no connection, cookie or cache is shared), trusts only the
// built-in root list (plus the test root of a test build), ignores proxy settings and follows at
// most 5 redirects. No client-library type crosses this header.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tarvel::support {

struct Fetched {
  std::string body;  // empty when the body went to a FetchSink
  std::uint16_t status = 0;
  std::optional<std::string> etag;
  bool cut = false;         // the body reached kFetchBodyLimit and the rest was not read
  std::uint64_t length = 0;  // of the body kept or handed to the sink
};

inline constexpr std::uint64_t kFetchBodyLimit = 1073741824;     // 1 GiB
inline constexpr std::uint64_t kDownloadBodyLimit = 2147483648;  // 2 GiB
inline constexpr std::size_t kDownloadChunk = 65536;

// One GET bounded as a whole by timeout_seconds (connect, redirects, head and body).
// A status of 400 or more fails with "<url> answered <status>" without reading the body;
// a body longer than kFetchBodyLimit is cut there without an error (`cut` tells).
// "Authorization" goes along redirects only while they stay on `url`'s origin (scheme, host and
// port); from the first redirect that leaves it on, it is sent nowhere.
Result<Fetched> http_fetch(const std::string& url, const std::optional<std::string>& bearer,
                           const std::optional<std::string>& if_none_match, unsigned timeout_seconds);

// Where a fetched body goes as it arrives, in place of Fetched::body, so memory does not grow
// with the body. Only the final answer's body reaches it (never a redirect's).
struct FetchSink {
  // Once, with the final status (below 400), before any byte; also for an empty body.
  std::function<Result<void>(std::uint16_t status)> on_start;
  // The body's bytes in order, in pieces of any size. A failure stops the fetch, which then
  // fails with the sink's text unchanged.
  std::function<Result<void>(std::string_view bytes)> on_bytes;
};
Result<Fetched> http_fetch(const std::string& url, const std::optional<std::string>& bearer,
                           const std::optional<std::string>& if_none_match, unsigned timeout_seconds,
                           const FetchSink& sink);

// kFetchBodyLimit. A test build (one with a test root) takes TARVEL_TEST_FETCH_BODY_LIMIT
// (bytes) from the environment instead, so tests reach the cut without a gigabyte.
std::uint64_t fetch_body_limit();

// 60 s. A test build (one with a test root) takes TARVEL_TEST_READ_TIMEOUT_MS from the
// environment instead, so tests of the whole program need not sit through a minute of silence.
std::chrono::milliseconds download_read_timeout();

struct DownloadOptions {
  std::chrono::seconds connect_timeout{20};
  // Longest wait for any data from the server, while waiting for the head or inside the body.
  std::chrono::milliseconds read_timeout = download_read_timeout();
  std::uint64_t body_limit = kDownloadBodyLimit;
};

// Where a download failed, so the caller can word its own message.
enum class DownloadStage {
  Start,  // before an accepted answer: transport, TLS, time-out, status of 400 or more
  Body,   // while the Body was read (the transport's text)
  Sink,   // on_start or on_chunk failed; the text is theirs, unchanged
};

struct DownloadError {
  DownloadStage stage;
  std::string text;
};

struct DownloadHandlers {
  // Called once with the final status (below 400) before any chunk; may refuse.
  std::function<Result<void>(std::uint16_t status)> on_start;
  // Called with chunks of exactly kDownloadChunk bytes, the last one possibly shorter.
  // A failure stops the transfer.
  std::function<Result<void>(std::string_view chunk)> on_chunk;
  // In place of on_chunk, the same chunks in the download's own buffer: the sink may keep the
  // bytes by swapping in an empty buffer of its own (reserved to kDownloadChunk), which the
  // download then fills, so a chunk can go to another thread without a copy.
  std::function<Result<void>(std::string& chunk)> on_buffer = nullptr;
};

struct Downloaded {
  std::uint16_t status = 0;
  std::uint64_t bytes = 0;  // delivered to on_chunk
  bool cut = false;         // the body reached the limit and the rest was not read
};

// A streaming GET with only the User-Agent header and no overall time limit.
// A status of 400 or more fails (stage start) with
// "<final address>: status code <N>" plus " (redirected from <url>)" after a redirect.
tl::expected<Downloaded, DownloadError> http_download(const std::string& url, const DownloadHandlers& handlers,
                                                      const DownloadOptions& options = {});

}  // namespace tarvel::support
