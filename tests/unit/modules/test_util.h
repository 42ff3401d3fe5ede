#pragma once
// Temporary folders and environment for module tests: nothing touches the real profile.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/portable.h"

namespace tarvel::test {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_all(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A fresh folder as HOME and as the data folder's fall-back (root/data) for one test.
class TempHome {
 public:
  TempHome() : root_(testing::make_temp_folder("tarvel-modules")) {
    std::filesystem::create_directories(root_ / "data");
    testing::set_env("HOME", platform::path_utf8(root_));
    testing::set_data_home(root_ / "data");
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data" / "app.tarvel"; }

 private:
  std::filesystem::path root_;
};

}  // namespace tarvel::test
