/*
 * Checks to_hex and the SHA-256 helpers: each byte becomes two lowercase hex digits, sha256_hex
 * matches known digests, and a Sha256 hasher fed in pieces gives the one-shot digest.
 */
#include <gtest/gtest.h>

#include "support/hex.h"
#include "support/sha256.h"

using namespace tarvel;

TEST(Hex, LowercaseTwoDigitsAByte) {
  EXPECT_EQ(support::to_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(support::to_hex(""), "");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(support::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(support::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, IncrementalMatchesOneShot) {
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  support::Sha256 h;
  // 777 does not divide 100000, so the last piece is short; substr clamps it at the end of the
  // data.
  for (std::size_t i = 0; i < data.size(); i += 777) h.update(std::string_view(data).substr(i, 777));
  EXPECT_EQ(h.finish_hex(), support::sha256_hex(data));
  // The hasher is ready for the next message.
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), support::sha256_hex("abc"));
}
