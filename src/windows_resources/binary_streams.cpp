// Standard output and error in binary mode before main runs: the C runtime's text mode would
// turn every "\n" the program writes into "\r\n" on the pipe or file its starter handed over.
// (A windowed program gets its standard streams from those handles, or none at all: then
// writes fail quietly and change nothing else.)
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

namespace {

struct BinaryStreams {
  BinaryStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
  }
};

const BinaryStreams binary_streams;

}  // namespace
