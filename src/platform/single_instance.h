#pragma once
// One running instance per user. A later start hands its working folder and arguments to the
// running one as a message (dwData, then the payload bytes) and ends.
//
// On Linux the lock is an exclusive flock on "<identifier>-sim" and the running instance
// listens on the Unix socket "<identifier>-sic", both in the user's runtime folder. On the
// socket a message is: dwData as 8 bytes little-endian, the payload's length as 4 bytes
// little-endian, the payload; the receiver answers with 1 as 8 bytes little-endian once the
// callback has run.
//
// On Windows the lock is the named mutex "<identifier>-sim" and the running instance owns a
// hidden top-level window of class "<identifier>-sic" and title "<identifier>-siw" that takes
// the message as WM_COPYDATA (dwData, the payload as the copied bytes) and answers 1. There
// `InstanceNames::lock` is the mutex's name and `channel` the identifier the window's class and
// title are made from; on Linux both are paths.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/result.h"
#include "support/utf8.h"

namespace tarvel::platform {

inline constexpr std::uint64_t kSecondStartData = 1543;
// The older form: payload up to the first NUL, "|" between the items.
inline constexpr std::uint64_t kSecondStartDataOld = 1542;

struct SecondStart {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const SecondStart&) const = default;
};

// The payload: the working folder, then for each argument a NUL and the argument.
std::string encode_second_start(std::string_view cwd, const std::vector<std::string>& args);
// The most arguments a message may carry: more than a Windows command line (32,767
// characters) can hold. Each costs a string, many times its one separator byte, so a message
// with more is ignored: what it decodes to stays within a few times its payload.
inline constexpr std::size_t kSecondStartMaxArgs = 32768;

// The message's content, or none for a dwData that carries no second start or a message with
// more than kSecondStartMaxArgs arguments.
std::optional<SecondStart> decode_second_start(std::uint64_t dw_data, std::string_view payload);

// The longest payload a message may announce: far above any folder and argument list, and the
// most that one message's buffer grows to.
inline constexpr std::uint32_t kSecondStartMaxPayload = 4u << 20;
inline constexpr std::size_t kMessageHeadSize = 12;

struct MessageHead {
  std::uint64_t dw_data = 0;
  std::uint32_t length = 0;
};
// dwData (8 bytes) and the payload's length (4 bytes), little-endian.
std::string encode_message_head(std::uint64_t dw_data, std::uint32_t length);
// None when head is not 12 bytes or announces more than kSecondStartMaxPayload.
std::optional<MessageHead> decode_message_head(std::string_view head);

// Search and send limits of a later start.
struct SendLimits {
  int tries = 40;
  std::chrono::milliseconds pause{25};
  std::chrono::milliseconds send_timeout{10000};
};

// The first instance's side: holds the lock and answers messages on the socket.
class InstanceServer {
 public:
  using Handler = std::function<void(SecondStart)>;
  ~InstanceServer();
  // Windows: makes the hidden window on the calling thread, whose message loop then serves it;
  // the handler runs there, inside the window procedure, and the sender gets its answer when
  // it returns. A payload over kSecondStartMaxPayload is answered 0 and not decoded.
  //
  // Listens on channel. One thread reads every connection as its bytes arrive, so silent
  // or slow peers hold no thread and nobody else up; a payload's buffer grows with what came,
  // whatever the head announced, and the buffers of all connections together stay within
  // 16 MiB. A sender has 10 s from its connection to the end of its message. When a bound is
  // reached (that memory, or the connections' share of descriptors: a quarter of the process's
  // limit, at most 256) the connection that sent nothing for the longest is closed unanswered,
  // so a real sender, which writes at once, still gets in; at the descriptor bound only one
  // silent for 5 ms. When the process is out of descriptors the channel accepts nothing for
  // 50 ms.
  // A frame over kSecondStartMaxPayload is refused by closing the connection unanswered.
  // Whole messages go to a second thread, where the handler runs one message at a time; the
  // sender gets its answer when it returns. No handler runs once the server is gone.
  static Result<std::unique_ptr<InstanceServer>> listen(const std::string& channel, Handler handler);

 private:
  struct Impl;  // the OS half's socket and thread
  explicit InstanceServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Takes the exclusive lock file (Windows: creates the named mutex with initial ownership);
// true when this is the first instance (also when the lock cannot be made at all). The lock
// is held until the process ends.
bool take_instance_lock(const std::string& lock_path);

// A later start: finds the running instance's socket (Windows: its window, and lets its
// process take the foreground) (tries x pause) and sends the message, waiting at most
// send_timeout for the answer. True when the answer came (Windows: and was 1).
bool send_to_running_instance(const std::string& channel, std::uint64_t dw_data, std::string_view payload,
                              const SendLimits& limits = {});

// The lock's and the channel's names: paths in the runtime folder (Windows: see above).
struct InstanceNames {
  std::string lock;
  std::string channel;
};
Result<InstanceNames> instance_names(std::string_view identifier);

}  // namespace tarvel::platform
