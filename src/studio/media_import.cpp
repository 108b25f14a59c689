/*
 * Runs a media import: an open-files dialog filtered to one kind, then copies of the kept picks
 * into the studio media folder. The dialog wait and the copies run on the blocking pool, and an
 * exception thrown there becomes an error text. Copies run one file at a time under the media's
 * import mutex, and the first failed copy ends the import with its error.
 */
#include "studio/media_import.h"

#include <cctype>
#include <exception>

#include "studio/media_access.h"

namespace zentrova::studio {

namespace {

// "*.mp3" as "*.[mM][pP]3": the dialog's patterns are matched case-sensitively.
std::string any_case_pattern(const std::string& ext) {
  // "m4a" becomes "*.[mM]4[aA]"; digits and other characters are kept as they are.
  std::string p = "*.";
  for (char c : ext) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      p += '[';
      p += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      p += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

}  // namespace

const ImportKind& audio_import_kind() {
  static const ImportKind kind{"Audio", {"mp3", "m4a", "aac", "wav", "flac"}};
  return kind;
}

const ImportKind& video_import_kind() {
  static const ImportKind kind{"Video", {"mp4", "mov", "m4v", "webm", "mkv"}};
  return kind;
}

platform::FileDialogOptions import_dialog_options(const ImportKind& kind) {
  platform::FileDialogOptions o;
  o.mode = platform::FileDialogOptions::Mode::open_files;
  platform::FileFilter filter;
  filter.name = kind.name;
  for (const auto& e : kind.extensions) filter.patterns.push_back(any_case_pattern(e));
  o.filters.push_back(std::move(filter));
  return o;
}

Result<std::vector<ImportedMedia>> import_media_files(const host::App& app, StudioMedia& media, const ImportKind& kind) {
  const auto options = import_dialog_options(kind);
  // Set only so it can be assigned inside the try; the blocking call either replaces it or throws.
  Result<std::vector<std::string>> picked = error("");
  try {
    picked = app.tasks().blocking([&] { return media.tuning().pick_files(app, options); });
  } catch (const std::exception& e) {
    return error(e.what());
  }
  if (!picked) return std::move(picked).take_error();
  std::vector<fs::path> kept;
  for (const auto& p : *picked) {
    std::error_code ec;
    // Picks that are not existing regular files, or whose extension is not in the kind's list, are
    // dropped without an error.
    if (fs::is_regular_file(p, ec) && has_media_extension(p, kind.extensions)) kept.emplace_back(p);
  }
  // Returning here means an import that keeps nothing creates no media folder.
  if (kept.empty()) return std::vector<ImportedMedia>{};
  auto dir = studio_media_dir();
  if (!dir) return std::move(dir).take_error();
  app.asset_scope().allow_directory(*dir, true);
  try {
    return app.tasks().blocking([&]() -> Result<std::vector<ImportedMedia>> {
      // Held over the whole loop, so two imports' copies never run at once.
      std::lock_guard one_at_a_time(media.import_mu);
      std::vector<ImportedMedia> out;
      for (const auto& p : kept) {
        auto copy = import_one_media_file(p, *dir);
        if (!copy) return std::move(copy).take_error();
        out.push_back(std::move(copy).value());
      }
      return out;
    });
  } catch (const std::exception& e) {
    return error(e.what());
  }
}

}  // namespace zentrova::studio
