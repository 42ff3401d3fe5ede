#pragma once
// SHA-256 behind a small interface; no OpenSSL type leaks out.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarvel::support {

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Incremental form, for hashing while bytes stream in.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::support
