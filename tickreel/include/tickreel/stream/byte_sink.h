#pragma once
// Writable, seekable byte outputs for the demo writer: a file that appears under its name only once the
// output is complete, or bytes in memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tickreel/bytes.h"
#include "tickreel/error.h"

namespace tickreel {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Failures are "IO error: {}" with the system's text.
  virtual Status write(ByteView bytes) = 0;
  virtual Status seek(std::uint64_t offset) = 0;  // absolute
  virtual Status flush() { return Status::success(); }
  // Makes the output final. A file output that is dropped without it leaves nothing behind.
  virtual Status commit() { return Status::success(); }
};

// Writes into a temporary file beside `path` (same folder, so the rename stays on one file system) and
// renames it to `path` on commit. An existing file at `path` is left alone until then.
Result<std::unique_ptr<ByteSink>> create_output_file(const std::string& path);

// Writes into *target (replacing its contents as a file would be overwritten from byte 0).
std::unique_ptr<ByteSink> make_memory_sink(std::shared_ptr<Bytes> target);

// A buffer in front of a sink; the movie maker's passes use 8192 bytes.
class BufferedOutput {
 public:
  BufferedOutput(std::unique_ptr<ByteSink> sink, std::size_t capacity);
  Status write(ByteView bytes);
  Status flush();  // hands the buffer to the sink and flushes the sink
  Status seek(std::uint64_t offset);  // flushes first
  ByteSink& sink() { return *sink_; }

 private:
  std::unique_ptr<ByteSink> sink_;
  Bytes buffer_;
  std::size_t capacity_;
};

}  // namespace tickreel
