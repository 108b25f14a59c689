#pragma once
// Snappy compression for what the demo writer stores compressed: command payloads, string-table data.
#include "tickreel/bytes.h"
#include "tickreel/error.h"

namespace tickreel {

// The data as one raw Snappy block (its length, then literals and copies; no framing), readable by any
// Snappy decoder. Every position is tried as the start of a repeat within the 64 KiB that a two-byte
// offset reaches. (A fast encoder that skips ahead through data it finds hard to compress misses most of
// the short repeats of entity data: a demo's first packet then takes 60 KB where the game stored 36 KB.)
// Data of 4 GiB or more does not fit the length field: "IO error".
Result<Bytes> snappy_deflate(ByteView data);

}  // namespace tickreel
