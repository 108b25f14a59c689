#pragma once
// Readable, seekable byte sources for the demo reader: a file, or bytes in memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tickreel/bytes.h"
#include "tickreel/error.h"

namespace tickreel {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes; fewer near the end, 0 at the end. A failure returns -1 and sets *error.
  virtual std::ptrdiff_t read(std::span<std::uint8_t> out, std::string* error) = 0;
  // Absolute seek; false when the source cannot seek there.
  virtual bool seek(std::uint64_t offset) = 0;
};

// Opens a file for reading; "IO error: {}" with the system's text when it cannot be opened.
Result<std::unique_ptr<ByteSource>> open_file_source(const std::string& path);

// A source over bytes that it owns.
std::unique_ptr<ByteSource> make_memory_source(Bytes bytes);

// Reads a whole file into memory (tests, tools, benchmarks).
Result<Bytes> read_whole_file(const std::string& path);

}  // namespace tickreel
