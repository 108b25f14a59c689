// The updater commands: check, download, install, download_and_install. An update found by
// `check` is a resource; its download is checked against the configured key as soon as it is
// complete and kept until it is installed or the resource is closed. While it downloads,
// "updater://progress" reports {rid, event: "started" | "progress" | "finished",
// contentLength, downloaded}.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "shell/facilities/bodies.h"
#include "shell/facilities/facilities.h"
#include "update/updater.h"

namespace zentrova::shell {

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgressEvent = "updater://progress";
// Minimum gap between two "progress" events. A callback that reaches the full content length is
// emitted regardless of this gap.
constexpr std::chrono::milliseconds kProgressEvery{100};

class UpdateResource : public Resource {
 public:
  explicit UpdateResource(update::Update u) : update(std::move(u)) {}
  const char* kind() const override { return "update"; }
  // Cancels first so that a running download stops. It then deletes the checked bundle under the
  // lock, so a finishing task cannot set or read it at the same moment.
  void close() override {
    cancel.cancel();
    std::lock_guard lock(mu);
    if (bundle) ::unlink(bundle->c_str());
    bundle.reset();
  }

  const update::Update update;
  CancelToken cancel;
  std::mutex mu;
  // True from the moment run_update claims the resource until its task answers. A second download
  // or install in that time is refused.
  bool busy = false;
  std::optional<fs::path> bundle;  // downloaded and checked
};

Result<update::Updater> updater_of(const PlatformContext& ctx) {
  if (!ctx.facilities->updater) return error("the updater is not configured");
  return update::Updater(*ctx.facilities->updater);
}

Json progress_payload(ResourceId rid, const char* event, const update::DownloadProgress& p) {
  return Json{{"rid", rid}, {"event", event}, {"contentLength", json_or_null(p.content_length)},
              {"downloaded", p.downloaded}};
}

// Downloads (when `download`) and installs (when `install`), on the blocking pool.
host::Answer run_update(PlatformCall& call, bool download, bool install) {
  auto res = call.facilities().resources.get<UpdateResource>(call.arg<ResourceId>("rid"), "update");
  if (!res) return host::Answer::fail_text(res.error());
  auto updater = updater_of(call.ctx());
  if (!updater) return host::Answer::fail_text(updater.error());
  const ResourceId rid = call.arg<ResourceId>("rid");
  std::shared_ptr<UpdateResource> u = *res;
  {
    std::lock_guard lock(u->mu);
    // The busy check, the bundle check and the claim all happen under one lock, so two calls
    // cannot both pass.
    if (u->busy) return host::Answer::fail_text("the update is already being downloaded or installed");
    // Install alone needs a bundle from an earlier download. A failed install keeps the bundle, so
    // install can be tried again.
    if (!download && !u->bundle) return host::Answer::fail_text("the update has not been downloaded");
    u->busy = true;
  }
  // The task holds the resource by shared_ptr, which keeps the object alive even if it is closed
  // meanwhile. The real answer goes through the responder when the task ends, and this call
  // returns an empty answer.
  call.app().tasks().spawn_blocking([u, rid, download, install, app = call.app(), updater = std::move(updater).value(),
                                     responder = call.later()] {
    // Clears busy before answering, so the page may start the next step as soon as it has the
    // answer.
    auto finish = [&](host::Answer a) {
      {
        std::lock_guard lock(u->mu);
        u->busy = false;
      }
      responder.respond(std::move(a));
    };
    if (download) {
      bool started = false;
      // last starts at the start of the download, not at the "started" event. With callbacks at
      // 10, 50, 105, 150 and 210 ms, "started" goes out at 10 and "progress" goes out at 105 and
      // then at 210.
      auto last = std::chrono::steady_clock::now();
      update::DownloadProgress seen;
      auto file = updater.download(
          u->update,
          [&](const update::DownloadProgress& p) {
            seen = p;
            const auto now = std::chrono::steady_clock::now();
            if (!started) {
              started = true;
              app.emit(kProgressEvent, progress_payload(rid, "started", p));
            } else if (now - last >= kProgressEvery ||
                       (p.content_length && p.downloaded == *p.content_length)) {
              last = now;
              app.emit(kProgressEvent, progress_payload(rid, "progress", p));
            }
          },
          u->cancel);
      // On failure, any earlier bundle is kept and busy is cleared.
      if (!file) return finish(host::Answer::fail_text(file.error().text));
      // seen holds the last reported progress. If no callback came at all, it stays
      // default-constructed.
      app.emit(kProgressEvent, progress_payload(rid, "finished", seen));
      std::lock_guard lock(u->mu);
      // A newer download replaces the older file on disk.
      if (u->bundle) ::unlink(u->bundle->c_str());
      u->bundle = file.value();
    }
    if (install) {
      fs::path bundle;
      {
        std::lock_guard lock(u->mu);
        // The path is copied out so that the lock is not held while the install runs.
        bundle = *u->bundle;
      }
      if (auto f = updater.install(u->update, bundle)) return finish(host::Answer::fail_text(f->text));
      std::lock_guard lock(u->mu);
      ::unlink(bundle.c_str());
      u->bundle.reset();
    }
    finish(host::Answer::ok(nullptr));
  });
  return {};
}

}  // namespace

namespace updater_cmd {

host::Answer check(PlatformCall& call) {
  auto updater = updater_of(call.ctx());
  if (!updater) return host::Answer::fail_text(updater.error());
  // Held weakly so that the pending check does not keep the facilities alive. If they are gone
  // once an update is found, the call fails instead of adding a resource.
  std::weak_ptr<Facilities> facilities = call.ctx().facilities;
  call.app().tasks().spawn_blocking([updater = std::move(updater).value(), facilities, responder = call.later()] {
    auto found = updater.check(CancelToken());
    if (!found) {
      responder.respond(host::Answer::fail_text(found.error().text));
      return;
    }
    // When no update is available, the answer is ok with null.
    if (!found.value()) {
      responder.respond(host::Answer::ok(nullptr));
      return;
    }
    auto f = facilities.lock();
    if (!f) {
      responder.respond(host::Answer::fail_text("the application is ending"));
      return;
    }
    auto res = std::make_shared<UpdateResource>(*found.value());
    Json out = res->update.to_json();
    const ResourceId rid = f->resources.add(res);
    Json answer = Json{{"rid", rid}};
    // Each field of the update's JSON is copied into one flat object next to "rid".
    for (auto& [k, v] : out.items()) answer[k] = v;
    responder.respond(host::Answer::ok(std::move(answer)));
  });
  return {};
}

host::Answer download(PlatformCall& call) { return run_update(call, true, false); }
host::Answer install(PlatformCall& call) { return run_update(call, false, true); }
host::Answer download_and_install(PlatformCall& call) { return run_update(call, true, true); }

}  // namespace updater_cmd

}  // namespace zentrova::shell
