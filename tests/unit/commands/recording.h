/*
 * Test doubles for the command layer. RecordingReply keeps every answer a command sends and lets
 * the test block until the first one arrives. StubApp records built windows and exit codes instead
 * of acting on them. Answer pairs a kind with text and compares by both, so tests can EXPECT_EQ
 * whole answers.
 */
#pragma once
// A reply channel that records every answer, and an application stand-in.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/invoke.h"

namespace tarvel::testing {

struct Answer {
  enum Kind { Json, Bytes, Error } kind;
  std::string text;
  bool operator==(const Answer&) const = default;
};

// Lets gtest print an Answer in failure messages; k is indexed by kind, so its order must match
// the enum.
inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  const char* k[] = {"json", "bytes", "error"};
  return os << k[a.kind] << ": " << a.text;
}

inline Answer json_answer(std::string t) { return {Answer::Json, std::move(t)}; }
inline Answer bytes_answer(std::string t) { return {Answer::Bytes, std::move(t)}; }
inline Answer error_answer(std::string t) { return {Answer::Error, std::move(t)}; }

class RecordingReply : public platform::ReplyChannel {
 public:
  void resolve_json(std::string s) override { add({Answer::Json, std::move(s)}); }
  void resolve_bytes(std::string s) override { add({Answer::Bytes, std::move(s)}); }
  void reject(std::string s) override { add({Answer::Error, std::move(s)}); }

  // The first answer, waiting up to 2 minutes (a loaded machine writing 20,000 notes is slow);
  // a timed-out wait gives an error answer saying so.
  Answer wait() {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, std::chrono::seconds(120), [&] { return !answers_.empty(); }))
      return {Answer::Error, "<no answer>"};
    return answers_.front();
  }
  std::size_t count() {
    std::lock_guard lk(m_);
    return answers_.size();
  }
  std::thread::id thread() {
    std::lock_guard lk(m_);
    return thread_;
  }

 private:
  // Notes which thread delivered the first answer, and notifies only after the lock is released so
  // woken waiters don't block on it.
  void add(Answer a) {
    {
      std::lock_guard lk(m_);
      if (answers_.empty()) thread_ = std::this_thread::get_id();
      answers_.push_back(std::move(a));
    }
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
  std::thread::id thread_;
};

class StubApp : public platform::App {
 public:
  // Gives true for any label already built, which is how a repeated open brings a window forward
  // instead of building another.
  bool focus_window(const std::string& label) override {
    std::lock_guard lk(m);
    for (auto& w : built)
      if (w.label == label) return true;
    return false;
  }
  Result<void> build_window(const platform::WindowSpec& spec) override {
    std::lock_guard lk(m);
    built.push_back(spec);
    return {};
  }
  // An exit_code of -1 means exit was never called.
  void exit(int code) override { exit_code = code; }
  // Runs the function at once on the calling thread.
  void run_on_main(std::function<void()> fn) override { fn(); }
  std::atomic<int> exit_code{-1};
  std::mutex m;
  std::vector<platform::WindowSpec> built;
};

}  // namespace tarvel::testing
