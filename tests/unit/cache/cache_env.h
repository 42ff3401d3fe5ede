#pragma once
// A fresh data folder per test (XDG_DATA_HOME and HOME under a temporary folder) and a
// running count that starts empty, as in a new process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cache/get_put.h"
#include "cache/meta.h"
#include "common/portable.h"

namespace tarvel::testing {

inline std::string make_temp_root() {
  const auto folder = make_temp_folder("tarvel-cache");
  if (folder.empty()) std::abort();
  return platform::path_utf8(folder);
}

// A count still being made in the background belongs to the folder it lists: it ends first.
inline void reset_cache_total() {
  cache::settle_count();
  std::lock_guard lock(cache::cache_total().lock);
  cache::cache_total().count.reset();
  cache::cache_total().writing.clear();
}

// The count once a first count running in the background has ended.
inline std::optional<std::uint64_t> current_count() {
  cache::settle_count();
  std::lock_guard lock(cache::cache_total().lock);
  return cache::cache_total().count;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline cache::Meta meta_for(std::string url, std::string type = "", std::string etag = "", bool immutable = false,
                     bool feed = false) {
  cache::Meta m;
  m.url = std::move(url);
  m.type = std::move(type);
  m.etag = std::move(etag);
  m.immutable = immutable;
  m.feed = feed;
  return m;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_root();
    set_data_home(platform::utf8_path(root_));
    set_env("HOME", root_ + "/home");
    reset_cache_total();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(platform::utf8_path(root_), ec);
    reset_cache_total();
  }
  std::string cache_dir() const { return root_ + "/app.tarvel/mw-cache"; }
  std::string blobs_dir() const { return cache_dir() + "/blobs"; }
  std::string urls_dir() const { return cache_dir() + "/urls"; }
  static void no_home() { unset_data_home(); }

  std::string root_;
};

}  // namespace tarvel::testing
