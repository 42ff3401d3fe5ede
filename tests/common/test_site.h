#pragma once
// Starts the local HTTPS test site (tests/site/server.py) for a GoogleTest program.
//
//   TestSite site;                       // a free port on the loopback
//   TARVEL_REQUIRE_SITE(site);           // fails the test without it (skips where out of reach)
//   site.set("/x", 200, "body", {{"ETag", "\"1\""}});
//   http_fetch(site.url() + "/x", ...);
//   site.requests("/x");                 // what the site received for that path
//
// TestSite(443) waits for the port-443 lock ($TARVEL_SITE_LOCK, else /tmp/tarvel-site-443.lock),
// which the server (started with this process's environment) holds while it runs.
// The server stops when the TestSite is destroyed (its standard input closes).
//
// A Windows program (under Wine) cannot start the Python site: it asks the site broker
// (tests/site/broker.py, a CTest fixture on the Linux side, its port in the file named by
// TARVEL_SITE_BROKER) over the loopback, which starts the server and relays its lines. Without
// the broker the site is out of reach and TARVEL_REQUIRE_SITE skips the test.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/build_config.h"
#include "support/json.h"

#ifndef TARVEL_TESTS_DIR
#error "test_site.h needs TARVEL_TESTS_DIR"
#endif

#ifndef _WIN32
extern char** environ;
#endif

// Fails the test when the site did not start; skips it where the site cannot be reached at all.
#define TARVEL_REQUIRE_SITE(site)                                     \
  do {                                                                \
    if ((site).out_of_reach()) GTEST_SKIP() << (site).error();        \
    ASSERT_TRUE((site).ok()) << (site).error();                       \
  } while (false)

namespace tarvel::testing {

struct SiteRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header (name compared without case), or "" with found=false.
  std::pair<bool, std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return {true, v};
    }
    return {false, ""};
  }
};

class TestSite {
 public:
  // The folder with the test root and the site's certificates (next to the test root).
  static std::string certs_folder() {
    std::string ca(kTestCaPath);
    auto slash = ca.rfind('/');
    return slash == std::string::npos ? std::string() : ca.substr(0, slash);
  }

  explicit TestSite(int port = 0, std::string cert_name = "server") : port_(port) {
    const std::string certs = certs_folder();
    if (certs.empty()) {
      out_of_reach_ = true;
      error_ = "this build has no test root (configure with TARVEL_TEST_CA)";
      return;
    }
#ifdef _WIN32
    const char* broker_file = std::getenv("TARVEL_SITE_BROKER");
    int broker_port = 0;
    if (broker_file && *broker_file) std::ifstream(broker_file) >> broker_port;
    if (broker_port <= 0) {
      out_of_reach_ = true;
      error_ = "a Windows program cannot start the Python test site, and no site broker runs (TARVEL_SITE_BROKER)";
      return;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
      error_ = "Winsock did not start";
      return;
    }
    wsa_ = true;
    sock_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(broker_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock_ == INVALID_SOCKET || ::connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error_ = "the site broker did not answer";
      return;
    }
    write_line(json::to_compact(json::Object{{"port", port}, {"cert_name", cert_name}}));
#else
    ::signal(SIGPIPE, SIG_IGN);
    const std::string make_ca = std::string(TARVEL_TESTS_DIR) + "/site/make_ca.sh " + certs + " >/dev/null";
    if (std::system(make_ca.c_str()) != 0) {
      error_ = "make_ca.sh failed";
      return;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string server = std::string(TARVEL_TESTS_DIR) + "/site/server.py";
    const std::string port_text = std::to_string(port);
    // Debian's own interpreter when there is one: version-manager shims cost a lot per start.
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args{python, server, "--certs", certs, "--cert-name", cert_name, "--port", port_text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, python.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    if (rc != 0) {
      pid_ = -1;
      error_ = "python3 could not be started";
      return;
    }
#endif
    const std::string line = read_line();
    if (line.rfind("READY ", 0) != 0) {
      error_ = "the test site did not start";
      return;
    }
    port_ = std::stoi(line.substr(6));
  }

  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  ~TestSite() {
#ifdef _WIN32
    // The broker stops the server when the connection ends.
    if (sock_ != INVALID_SOCKET) ::closesocket(sock_);
    if (wsa_) WSACleanup();
#else
    if (to_) fclose(to_);
    if (pid_ > 0) {
      // Closing its input stops the server; give it a moment before insisting.
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (from_) fclose(from_);
#endif
  }

  // True where no site can be had at all (no test root; a Windows program without the broker).
  bool out_of_reach() const { return out_of_reach_; }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

  std::string url() const { return port_ == 443 ? "https://localhost" : "https://localhost:" + std::to_string(port_); }
  // The same site under the other loopback name: a redirect there goes to another host.
  std::string other_url() const {
    return port_ == 443 ? "https://127.0.0.1" : "https://127.0.0.1:" + std::to_string(port_);
  }

  // From now on `path` (exact, with or without its query) answers this.
  void set(const std::string& path, int status, const std::string& body,
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    json::Array h;
    for (const auto& [k, v] : headers) h.push_back(json::Array{k, v});
    command(json::Object{{"cmd", "set"}, {"path", path}, {"status", status}, {"headers", std::move(h)},
                         {"body_b64", base64(body)}});
  }

  // From now on `path` answers as the built-in `target` would (e.g. "/stall/body?...").
  void alias(const std::string& path, const std::string& target) {
    command(json::Object{{"cmd", "set"}, {"path", path}, {"as", target}});
  }

  void reset() { command(json::Object{{"cmd", "reset"}}); }

  // The same site on another free port of the loopback, HTTPS or plain HTTP; its requests join
  // this site's log. The port, or 0 when the site could not listen.
  int listen_again(bool tls) {
    const json::Value reply = command(json::Object{{"cmd", "listen"}, {"tls", tls}});
    const json::Value* port = reply.find("port");
    return port && port->kind() == json::Value::Kind::UInt ? static_cast<int>(port->as_uint()) : 0;
  }

  // Requests the site received (for one path, or all), oldest first.
  std::vector<SiteRequest> requests(const std::string& path = "") {
    json::Object cmd{{"cmd", "log"}};
    if (!path.empty()) cmd["path"] = path;
    std::vector<SiteRequest> out;
    const json::Value reply = command(std::move(cmd));
    const json::Value* log = reply.find("log");
    if (!log || !log->is_array()) return out;
    for (const auto& e : log->as_array()) {
      SiteRequest r{std::string(e.find("method")->as_string()), std::string(e.find("path")->as_string()), {}};
      for (const auto& h : e.find("headers")->as_array())
        r.headers.emplace_back(std::string(h.as_array().at(0).as_string()), std::string(h.as_array().at(1).as_string()));
      out.push_back(std::move(r));
    }
    return out;
  }

  json::Value command(const json::Value& cmd) {
    const json::Value failed = json::Object{{"ok", false}};
    if (!write_line(json::to_compact(cmd))) return failed;
    const std::string line = read_line();
    auto reply = json::parse_text(line);
    return reply ? *reply : failed;
  }

  // Byte i of the site's generated bodies (/bytes, /gzip, /stall, /drip, /close).
  static char pattern_byte(std::uint64_t i) { return static_cast<char>(i % 251); }

 private:
  bool write_line(const std::string& text) {
    const std::string line = text + "\n";
#ifdef _WIN32
    if (sock_ == INVALID_SOCKET) return false;
    for (std::size_t sent = 0; sent < line.size();) {
      const int n = ::send(sock_, line.data() + sent, static_cast<int>(line.size() - sent), 0);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
#else
    if (!to_ || !from_) return false;
    fwrite(line.data(), 1, line.size(), to_);
    return fflush(to_) == 0;
#endif
  }

  std::string read_line() {
    std::string line;
#ifdef _WIN32
    char c;
    while (sock_ != INVALID_SOCKET && ::recv(sock_, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
#else
    int c;
    while (from_ && (c = fgetc(from_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
#endif
    return line;
  }

  static std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                   static_cast<unsigned char>(in[i + 2]);
      out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == in.size()) {
      unsigned v = static_cast<unsigned char>(in[i]) << 16;
      out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
      unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
      out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
  }

  int port_ = 0;
  bool out_of_reach_ = false;
#ifdef _WIN32
  bool wsa_ = false;
  SOCKET sock_ = INVALID_SOCKET;
#else
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
#endif
  std::string error_;
};

}  // namespace tarvel::testing
