/*
 * Checks serve_asset against a config holding a brotli-packed page, a plain script, an empty file
 * and two damaged packed entries. The fixture builds a page of about 100 KB, packs it with the
 * real encoder, and keeps the first half of the packed bytes as a truncated entry, so results are
 * compared with the exact text that was packed. Root, plain, missing and damaged paths each have a
 * test of status, content type and body.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "platform/assets.h"

using namespace tarvel::platform;

namespace {

std::string brotli_encode(std::string_view in) {
  // The buffer is sized to the encoder's worst case, then shrunk to the length it reports in n.
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  size_t n = out.size();
  // Quality 5 in text mode; a failed compress marks the test failed but still returns the buffer.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// Bigger than the decoder's output step, and not all alike, so several steps are needed.
std::string page_text() {
  std::string s = "<!doctype html><title>placeholder</title>\n";
  // Stops once the text passes 100000 bytes; the multiply and modulo vary each line's number, so
  // the text does not repeat.
  for (int i = 0; s.size() < 100000; ++i) s += "<p>line " + std::to_string(i * 7919 % 100003) + "</p>\n";
  return s;
}

struct Assets : ::testing::Test {
  std::string page = page_text();
  std::string packed = brotli_encode(page);
  // Half the packed stream: serving it must fail rather than give part of the page.
  std::string cut = packed.substr(0, packed.size() / 2);
  std::string script = "console.log('plain');";
  std::string junk = "not brotli at all";
  AppConfig config;

  void SetUp() override {
    // Each entry holds the stored bytes, whether they are brotli-packed, and the content type.
    config.assets["/index.html"] = {packed, true, "text/html"};
    config.assets["/app.js"] = {script, false, "text/javascript"};
    config.assets["/cut.html"] = {cut, true, "text/html"};
    config.assets["/junk.html"] = {junk, true, "text/html"};
    config.assets["/empty.txt"] = {"", false, "text/plain"};
  }
};

}  // namespace

TEST_F(Assets, RootIsTheIndexDecompressed) {
  for (const char* path : {"", "/", "/index.html"}) {
    AssetResponse r = serve_asset(config, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.content_type, "text/html") << path;
    // Compared with == so a mismatch prints the size instead of two 100 KB strings.
    EXPECT_TRUE(r.body == page) << path << ": " << r.body.size() << " bytes";
  }
}

TEST_F(Assets, PlainAssetsAsStored) {
  AssetResponse r = serve_asset(config, "/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/javascript");
  EXPECT_EQ(r.body, script);
  r = serve_asset(config, "/empty.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST_F(Assets, UnknownPathIsNotFound) {
  // Paths match exactly: no leading slash, another case or a trailing slash each miss.
  for (const char* path : {"/missing.html", "index.html", "/INDEX.HTML", "/index.html/"}) {
    AssetResponse r = serve_asset(config, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "not found");
  }
}

TEST_F(Assets, DamagedCompressedAssetIsAServerError) {
  for (const char* path : {"/cut.html", "/junk.html"}) {
    AssetResponse r = serve_asset(config, path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "a damaged page");
  }
}
