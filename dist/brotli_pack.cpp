// Build tool: compresses a file with Brotli at the best quality (brotli_pack <in> <out>).
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: brotli_pack <in> <out>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "brotli_pack: cannot read %s\n", argv[1]);
    return 1;
  }
  // The whole input is read into memory as one string before compressing.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The buffer holds the encoder's worst-case size for this input plus 64 bytes. out_size goes in
  // as that capacity and comes back as the length actually written.
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size, out.data())) {
    std::fprintf(stderr, "brotli_pack: compression failed\n");
    return 1;
  }
  std::ofstream o(argv[2], std::ios::binary);
  o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out_size));
  // Success depends on the stream's state after the write, so a failed open of the output also
  // returns 1.
  return o ? 0 : 1;
}
