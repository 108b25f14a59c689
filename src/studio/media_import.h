// Media import: the user picks files in the open-file dialog (one filter, several files), the
// kept ones are copied into the studio media folder (a file of the same name and bytes there
// is reused, another gets "name 2.ext", ...), and the folder is opened to the asset scope so
// the page can load the copies at once.
//
// Threads: `import_media_files` on a task of the runtime; the dialog wait and the copies run
// on the blocking pool, one import's copies at a time.
#pragma once

#include <string>
#include <vector>

#include "core/folders.h"
#include "core/result.h"
#include "host/app.h"
#include "platform/file_dialogs.h"
#include "studio/studio_media.h"

namespace zentrova::studio {

struct ImportKind {
  std::string name;                     // the dialog filter's name
  std::vector<std::string> extensions;  // lower case, without a dot
};

const ImportKind& audio_import_kind();  // "Audio": mp3 m4a aac wav flac
const ImportKind& video_import_kind();  // "Video": mp4 mov m4v webm mkv

// The dialog's options for a kind: several files, no title, no starting folder, one filter
// whose patterns take the extensions in any letter case.
platform::FileDialogOptions import_dialog_options(const ImportKind& kind);

// The whole import: the records of the copies in picking order (empty when nothing was kept;
// nothing is created then), or the first error's text (copies made before it stay).
Result<std::vector<ImportedMedia>> import_media_files(const host::App& app, StudioMedia& media, const ImportKind& kind);

}  // namespace zentrova::studio
