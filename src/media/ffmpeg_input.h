// How ffmpeg opens a file that a user or a download could have placed: as a plain file only
// ("-protocol_whitelist file", the path given as "file:<path>") and only through the demuxers
// named for that kind of file ("-format_whitelist"). A file that is really a playlist (HLS), a
// concat list or anything else that names further files or URLs is then refused by ffmpeg
// before it opens anything it names; none of the demuxers below follows references (MP4's
// external data references stay off, as ffmpeg has them by default).
//
// Threads: none; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zentrova::media {

// Demuxer lists, by ffmpeg's names (any name of a demuxer matches it).
// The library's clips: MP4 only.
inline constexpr std::string_view kClipDemuxers = "mov,mp4";
// The recorder's ring segments (MPEG-TS) and clips.
inline constexpr std::string_view kSegmentDemuxers = "mpegts,mov,mp4";
// The studio's media: what its import takes (MP4, MOV, M4V, M4A; Matroska and WebM; MP3, AAC,
// WAV, FLAC) and the library's clips.
inline constexpr std::string_view kStudioDemuxers = "mov,mp4,matroska,webm,mp3,aac,wav,flac";

// The arguments that open `path` as the next input: the restrictions, then "-i" and the path.
// Options of the input (a seek, a duration) go before them.
std::vector<std::string> file_input(std::string_view path, std::string_view demuxers);

}  // namespace zentrova::media
