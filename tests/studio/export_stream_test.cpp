// The export stream's open, write and abort, its headers and bounds, and what it leaves behind.
#include "studio/export_stream.h"

#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "core/folders.h"
#include "core/fs.h"
#include "support/file_size_limit.h"
#include "support/https_server.h"
#include "support/temp_home.h"

namespace zentrova::studio {
namespace {

using zentrova::testing::TempHome;

host::InvokeRequest write_request(std::optional<std::string> id, std::optional<std::string> position, host::Body body) {
  host::InvokeRequest r;
  r.command = "studio_export_write";
  if (id) r.headers.emplace_back("X-Export-Id", *id);
  if (position) r.headers.emplace_back("x-position", *position);
  r.body = std::move(body);
  return r;
}

host::Bytes bytes(std::string_view s) { return host::Bytes(s.begin(), s.end()); }

struct Exports {
  TempHome home;
  std::string stamp = "2024-05-01_12-00-00";
  std::function<void(std::string_view)> on_finish_step;
  StudioExports exports{ExportTuning{kMaxExportBytes, [this] { return stamp; }, kMaxOpenExports,
                                     [this](std::string_view step) {
                                       if (on_finish_step) on_finish_step(step);
                                     }}};
  fs::path root = *clips_root();
  fs::path path(const std::string& name) const { return root / name; }
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST(ExportOpen, IdsAndNamesWithinOneSecond) {
  Exports x;
  EXPECT_EQ(*export_open(x.exports), 0u);
  EXPECT_EQ(*export_open(x.exports), 1u);
  EXPECT_EQ(*export_open(x.exports), 2u);
  EXPECT_EQ(x.files(), (std::set<std::string>{"Zentrova_Studio_2024-05-01_12-00-00.mp4.part",
                                              "Zentrova_Studio_2024-05-01_12-00-00_2.mp4.part",
                                              "Zentrova_Studio_2024-05-01_12-00-00_3.mp4.part"}));
  // A finished clip of that name counts as taken too.
  x.stamp = "2024-05-01_12-00-01";
  ASSERT_TRUE(write_file(x.path("Zentrova_Studio_2024-05-01_12-00-01.mp4"), "done").ok());
  EXPECT_EQ(*export_open(x.exports), 3u);
  EXPECT_TRUE(fs::exists(x.path("Zentrova_Studio_2024-05-01_12-00-01_2.mp4.part")));
}

TEST(ExportOpen, AFailedOpenUsesNoId) {
  Exports x;
  x.stamp = std::string(300, 'x');  // a name the file system refuses
  auto bad = export_open(x.exports);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "File name too long");
  x.stamp = "2024-05-01_12-00-00";
  EXPECT_EQ(*export_open(x.exports), 0u);
}

TEST(ExportWrite, HeaderAndBodyChecksInOrder) {
  Exports x;
  ASSERT_EQ(*export_open(x.exports), 0u);
  const std::string too_big = std::to_string(1ull << 32);
  const struct {
    std::optional<std::string> id, position;
    bool raw;
    const char* error;  // null: written
  } rows[] = {
      {std::nullopt, "0", true, "missing x-export-id"},
      {"", "0", true, "missing x-export-id"},
      {"-1", "0", true, "missing x-export-id"},
      {"1.0", "0", true, "missing x-export-id"},
      {" 0", "0", true, "missing x-export-id"},
      {"++0", "0", true, "missing x-export-id"},
      {"0\x7f", "0", true, "missing x-export-id"},
      {"18446744073709551616", "0", true, "missing x-export-id"},  // beyond 64 bits
      {too_big, std::nullopt, false, "number too large to fit in target type"},
      {"0", std::nullopt, true, "missing x-position"},
      {"0", "x", true, "missing x-position"},
      {"7", "0", false, "expected raw bytes"},  // even for an unknown id
      {"7", "0", true, "unknown export"},
      {"+0", "+0", true, nullptr},
      {"4294967295", "0", true, "unknown export"},
  };
  for (const auto& r : rows) {
    host::Body body = r.raw ? host::Body(bytes("abc")) : host::Body(Json::object());
    auto st = export_write(x.exports, write_request(r.id, r.position, std::move(body)));
    if (r.error) {
      ASSERT_FALSE(st.ok()) << r.id.value_or("<none>") << " " << r.position.value_or("<none>");
      EXPECT_EQ(st.error(), r.error) << r.id.value_or("<none>") << " " << r.position.value_or("<none>");
    } else {
      EXPECT_TRUE(st.ok()) << st.error();
    }
  }
}

TEST(ExportWrite, PiecesInAnyOrderWithAGapOfZeros) {
  Exports x;
  ASSERT_EQ(*export_open(x.exports), 0u);
  ASSERT_TRUE(export_write(x.exports, write_request("0", "6", bytes("world"))).ok());
  ASSERT_TRUE(export_write(x.exports, write_request("0", "0", bytes("hello!"))).ok());
  ASSERT_TRUE(export_write(x.exports, write_request("0", "5", bytes(","))).ok());  // overlap: the last wins
  ASSERT_TRUE(export_write(x.exports, write_request("0", "14", bytes("end"))).ok());
  auto text = read_file(x.path("Zentrova_Studio_2024-05-01_12-00-00.mp4.part"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, std::string("hello,world\0\0\0end", 17));
}

// A position far past any real export is refused before anything is written.
TEST(ExportWrite, PositionBeyondTheBoundIsRefused) {
  Exports x;
  ASSERT_EQ(*export_open(x.exports), 0u);
  const fs::path part = x.path("Zentrova_Studio_2024-05-01_12-00-00.mp4.part");
  const struct {
    std::uint64_t position;
    std::size_t size;
    bool ok;
  } rows[] = {
      {kMaxExportBytes - 3, 3, true},
      {kMaxExportBytes - 2, 3, false},
      {kMaxExportBytes + 1, 0, false},
      {1ull << 62, 3, false},
      {UINT64_MAX, 3, false},
  };
  for (const auto& r : rows) {
    auto st = export_write(x.exports, write_request("0", std::to_string(r.position), bytes(std::string(r.size, 'z'))));
    EXPECT_EQ(st.ok(), r.ok) << r.position;
    if (!r.ok) {
      EXPECT_EQ(st.error(), "position out of range");
    }
  }
  EXPECT_EQ(fs::file_size(part), kMaxExportBytes);  // only the write inside the bound happened
}

TEST(ExportAbort, DeletesThePartAndForgetsTheId) {
  Exports x;
  ASSERT_EQ(*export_open(x.exports), 0u);
  ASSERT_EQ(*export_open(x.exports), 1u);
  ASSERT_TRUE(export_write(x.exports, write_request("0", "0", bytes("data"))).ok());
  export_abort(x.exports, 0);
  export_abort(x.exports, 0);   // again: nothing
  export_abort(x.exports, 99);  // never opened: nothing
  EXPECT_EQ(x.files(), (std::set<std::string>{"Zentrova_Studio_2024-05-01_12-00-00_2.mp4.part"}));
  EXPECT_EQ(export_write(x.exports, write_request("0", "0", bytes("more"))).error(), "unknown export");
  EXPECT_TRUE(export_write(x.exports, write_request("1", "0", bytes("more"))).ok());
}

// Exports never finished leave nothing behind: the exit aborts them, and part files of an
// earlier run are removed by the next open.
TEST(ExportAbort, NothingOrphanedIsLeftBehind) {
  Exports x;
  ASSERT_EQ(*export_open(x.exports), 0u);
  ASSERT_TRUE(export_write(x.exports, write_request("0", "0", bytes("data"))).ok());
  x.exports.abort_all();
  EXPECT_TRUE(x.files().empty());

  ASSERT_TRUE(write_file(x.path("Zentrova_Studio_2020-01-01_00-00-00.mp4.part"), "crashed run").ok());
  ASSERT_TRUE(write_file(x.path("Zentrova_Studio_2020-01-01_00-00-00.mp4"), "a finished clip").ok());
  ASSERT_TRUE(write_file(x.path("other.mp4.part"), "not ours").ok());
  x.stamp = "2024-05-01_12-00-05";
  ASSERT_EQ(*export_open(x.exports), 1u);
  x.stamp = "2024-05-01_12-00-06";
  ASSERT_EQ(*export_open(x.exports), 2u);  // the open export 1 keeps its part file
  EXPECT_EQ(x.files(), (std::set<std::string>{"Zentrova_Studio_2020-01-01_00-00-00.mp4", "other.mp4.part",
                                              "Zentrova_Studio_2024-05-01_12-00-05.mp4.part",
                                              "Zentrova_Studio_2024-05-01_12-00-06.mp4.part"}));
}

// Each open export holds a descriptor: past the cap an open is refused, creates nothing and
// uses no id, until an export ends.
TEST(ExportOpen, OpenExportsAreCapped) {
  Exports x;
  for (std::uint32_t i = 0; i < kMaxOpenExports; ++i) ASSERT_EQ(*export_open(x.exports), i);
  const auto before = x.files();
  for (int again = 0; again < 3; ++again) {
    auto refused = export_open(x.exports);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "tooManyExports");
  }
  EXPECT_EQ(x.files(), before);
  export_abort(x.exports, 3);
  EXPECT_EQ(*export_open(x.exports), static_cast<std::uint32_t>(kMaxOpenExports));
  EXPECT_EQ(export_open(x.exports).error(), "tooManyExports");
  ASSERT_TRUE(close_export(x.exports, 0).ok());
  EXPECT_TRUE(export_open(x.exports).ok());
}

// A finish never replaces what came to the export's name after its open: the clip takes the
// next free name, and what was there stays.
TEST(ExportFinish, ANameTakenMeanwhileMovesTheClipOn) {
  const std::string first = "Zentrova_Studio_2024-05-01_12-00-00.mp4";
  const std::string second = "Zentrova_Studio_2024-05-01_12-00-00_2.mp4";
  const struct {
    const char* what;
    std::function<void(const fs::path& root)> plant;  // after the open
    std::string filed_as;
  } rows[] = {
      {"nothing", [](const fs::path&) {}, first},
      {"a downloaded clip", [&](const fs::path& r) { ASSERT_TRUE(write_file(r / first, "downloaded").ok()); }, second},
      {"a stale poster", [](const fs::path& r) { ASSERT_TRUE(write_file(r / "Zentrova_Studio_2024-05-01_12-00-00.jpg", "p").ok()); }, second},
      {"a folder", [&](const fs::path& r) { fs::create_directories(r / first / "inside"); }, second},
      {"a link", [&](const fs::path& r) { fs::create_symlink(r / "elsewhere.mp4", r / first); }, second},
      {"the first two names", [&](const fs::path& r) {
         ASSERT_TRUE(write_file(r / first, "a").ok());
         ASSERT_TRUE(write_file(r / second, "b").ok());
       }, "Zentrova_Studio_2024-05-01_12-00-00_3.mp4"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Exports x;
    ASSERT_EQ(*export_open(x.exports), 0u);
    ASSERT_TRUE(export_write(x.exports, write_request("0", "0", bytes("rendered"))).ok());
    const auto before = x.files();
    r.plant(x.root);
    std::set<std::string> planted;
    for (const auto& name : x.files()) {
      if (!before.count(name)) planted.insert(name);
    }
    std::map<std::string, std::string> planted_bytes;
    for (const auto& name : planted) {
      if (fs::is_regular_file(fs::symlink_status(x.path(name)))) planted_bytes[name] = *read_file(x.path(name));
    }
    auto filed = close_export(x.exports, 0);
    ASSERT_TRUE(filed.ok()) << filed.error();
    EXPECT_EQ(filed->filename().string(), r.filed_as);
    EXPECT_EQ(*read_file(*filed), "rendered");
    for (const auto& [name, text] : planted_bytes) EXPECT_EQ(*read_file(x.path(name)), text) << name;
    for (const auto& name : planted) EXPECT_TRUE(fs::exists(fs::symlink_status(x.path(name)))) << name;
    EXPECT_FALSE(fs::exists(x.path(first + ".part")));
  }
}

// An open while an export is being finished never takes the finishing export's part file for a
// leftover (nor its name): at each step of the finish another export opens, and the clip is
// still filed whole under its own name.
TEST(ExportFinish, OpensDuringAFinishLeaveItsPartAlone) {
  Exports x;
  ASSERT_EQ(*export_open(x.exports), 0u);
  const std::string render = zentrova::testing::generated_bytes(1 << 20);
  for (std::size_t at = 0; at < render.size(); at += 100000) {
    ASSERT_TRUE(export_write(x.exports, write_request("0", std::to_string(at), bytes(render.substr(at, 100000)))).ok());
  }
  std::vector<std::string> steps;
  x.on_finish_step = [&](std::string_view step) {
    steps.emplace_back(step);
    auto opened = export_open(x.exports);
    EXPECT_TRUE(opened.ok()) << step << ": " << opened.error();
  };
  auto filed = close_export(x.exports, 0);
  ASSERT_TRUE(filed.ok()) << filed.error();
  EXPECT_EQ(steps, (std::vector<std::string>{"taken", "flushed", "closed", "filed"}));
  EXPECT_EQ(filed->filename().string(), "Zentrova_Studio_2024-05-01_12-00-00.mp4");
  EXPECT_EQ(fs::file_size(*filed), render.size());
  EXPECT_TRUE(*read_file(*filed) == render);
  // The four exports opened meanwhile each have a part file of their own, and are still open.
  EXPECT_EQ(x.files(), (std::set<std::string>{"Zentrova_Studio_2024-05-01_12-00-00.mp4",
                                              "Zentrova_Studio_2024-05-01_12-00-00_2.mp4.part",
                                              "Zentrova_Studio_2024-05-01_12-00-00_3.mp4.part",
                                              "Zentrova_Studio_2024-05-01_12-00-00_4.mp4.part",
                                              "Zentrova_Studio_2024-05-01_12-00-00_5.mp4.part"}));
  for (const char* id : {"1", "2", "3", "4"}) EXPECT_TRUE(export_write(x.exports, write_request(id, "0", bytes("x"))).ok());
}

// A finish answers ok only when the file holds every byte written: a write that failed (a full
// disk) and was not written again, or a part file cut short, is "saveFailed" and files nothing.
TEST(ExportFinish, OnlyWhatWasWrittenIsFiled) {
  const std::string render = zentrova::testing::generated_bytes(1000);
  // The second piece, at 1000, under a limit of 1500 bytes: 500 of its bytes land, then the
  // write fails as on a full disk.
  const auto cut_short = [&](Exports& x) {
    zentrova::testing::FileSizeLimit limit(1500);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(export_write(x.exports, write_request("0", "1000", bytes(render))).error(), "File too large");
  };
  const struct {
    const char* what;
    std::function<void(Exports& x)> after_first_piece;
    std::string filed;  // empty: "saveFailed"
  } rows[] = {
      {"every write went through",
       [&](Exports& x) { ASSERT_TRUE(export_write(x.exports, write_request("0", "1000", bytes(render))).ok()); },
       render + render},
      {"a write cut short by a full disk", cut_short, ""},
      {"the failed write written again",
       [&](Exports& x) {
         cut_short(x);
         ASSERT_TRUE(export_write(x.exports, write_request("0", "1000", bytes(render))).ok());
       },
       render + render},
      {"the part file cut short from outside",
       [](Exports& x) { fs::resize_file(x.path("Zentrova_Studio_2024-05-01_12-00-00.mp4.part"), 999); }, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Exports x;
    ASSERT_EQ(*export_open(x.exports), 0u);
    ASSERT_TRUE(export_write(x.exports, write_request("0", "0", bytes(render))).ok());
    r.after_first_piece(x);
    ::testing::internal::CaptureStderr();
    auto filed = close_export(x.exports, 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (!r.filed.empty()) {
      ASSERT_TRUE(filed.ok()) << filed.error();
      EXPECT_TRUE(*read_file(*filed) == r.filed);
      EXPECT_EQ(x.files(), std::set<std::string>{filed->filename().string()});
    } else {
      ASSERT_FALSE(filed.ok()) << "filed " << fs::file_size(*filed) << " bytes";
      EXPECT_EQ(filed.error(), "saveFailed");
      EXPECT_NE(log.find("studio: "), std::string::npos) << log;
      EXPECT_TRUE(x.files().empty());
    }
    EXPECT_EQ(export_write(x.exports, write_request("0", "0", bytes("x"))).error(), "unknown export");
  }
}

// Details that cannot be written (a folder comes to "<clip>.json" after the rename) fail the
// finish: nothing is filed and no clip is announced.
TEST(ExportFinish, DetailsThatCannotBeWrittenFileNothing) {
  Exports x;
  host::App app = host::App::create();
  std::atomic<int> announced{0};
  (void)app.events().listen("recorder://clip-saved", [&](const Json&) { ++announced; });
  ASSERT_EQ(*export_open(x.exports), 0u);
  ASSERT_TRUE(export_write(x.exports, write_request("0", "0", bytes("rendered"))).ok());
  const fs::path details = x.path("Zentrova_Studio_2024-05-01_12-00-00.json");
  x.on_finish_step = [&](std::string_view step) {
    if (step == "filed") fs::create_directory(details);
  };
  ::testing::internal::CaptureStderr();
  auto finished = export_finish(app, x.exports, ExportFinish{0, 2.0, 320, 240, true, "top-left"});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(finished.ok()) << finished->to_json().dump();
  EXPECT_EQ(finished.error(), "saveFailed");
  EXPECT_NE(log.find("recorder: could not write " + details.string()), std::string::npos) << log;
  EXPECT_EQ(x.files(), std::set<std::string>{details.filename().string()});
  EXPECT_EQ(announced.load(), 0);
}

// A finish that fails after its clip and details were filed (here the clip's entry cannot be
// made: its time is set before the epoch) takes back what it filed: nothing is announced, and
// the next export of that second is filed under the first name, not beside a leftover.
TEST(ExportFinish, AFinishThatFailsAfterFilingLeavesNothingFiled) {
  Exports x;
  host::App app = host::App::create();
  std::atomic<int> announced{0};
  (void)app.events().listen("recorder://clip-saved", [&](const Json&) { ++announced; });
  const fs::path clip = x.path("Zentrova_Studio_2024-05-01_12-00-00.mp4");
  ASSERT_EQ(*export_open(x.exports), 0u);
  ASSERT_TRUE(export_write(x.exports, write_request("0", "0", bytes("rendered"))).ok());
  x.on_finish_step = [&](std::string_view step) {
    if (step != "filed") return;
    const struct timeval before_epoch[2] = {{-100, 0}, {-100, 0}};
    ASSERT_EQ(::utimes(clip.c_str(), before_epoch), 0);
  };
  ::testing::internal::CaptureStderr();
  auto failed = export_finish(app, x.exports, ExportFinish{0, 2.0, 320, 240, false, ""});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.ok()) << failed->to_json().dump();
  EXPECT_EQ(failed.error(), "saveFailed");
  EXPECT_NE(log.find("studio: the exported clip has no entry"), std::string::npos) << log;
  EXPECT_EQ(x.files(), std::set<std::string>{});
  EXPECT_EQ(announced.load(), 0);

  x.on_finish_step = nullptr;
  ASSERT_EQ(*export_open(x.exports), 1u);
  ASSERT_TRUE(export_write(x.exports, write_request("1", "0", bytes("rendered again"))).ok());
  ::testing::internal::CaptureStderr();
  auto filed = export_finish(app, x.exports, ExportFinish{1, 2.0, 320, 240, false, ""});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(filed.ok()) << filed.error();
  EXPECT_EQ(filed->name, clip.filename().string());
  EXPECT_EQ(*read_file(clip), "rendered again");
  EXPECT_EQ(announced.load(), 1);
}

TEST(ExportAbort, StateObjectLeavesNoPartWhenItEnds) {
  TempHome home;
  {
    StudioExports exports;
    ASSERT_TRUE(export_open(exports).ok());
    EXPECT_FALSE(fs::is_empty(*clips_root()));
  }
  EXPECT_TRUE(fs::is_empty(*clips_root()));
}

}  // namespace
}  // namespace zentrova::studio
