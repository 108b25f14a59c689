#include "host/gtk_main_loop.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace zentrova::host {

namespace {

// A job handed from another thread. GLib's queue already orders the hand-over, but under
// its own futex-based locks, which the thread checker cannot see: the flag states the same
// order in our code (released when queued, acquired before the run).
struct Job {
  std::function<void()> fn;
  std::atomic<bool> queued{false};
};

gboolean run_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  (void)job->queued.load(std::memory_order_acquire);
  job->fn();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<Job*>(data); }

}  // namespace

Result<std::shared_ptr<GtkMainLoop>> GtkMainLoop::create() {
  if (!gtk_init_check(nullptr, nullptr)) return error("no display: GTK could not be initialised");
  std::shared_ptr<GtkMainLoop> loop(new GtkMainLoop());
  loop->main_thread_ = std::this_thread::get_id();
  return loop;
}

void GtkMainLoop::dispatch(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // Always queued: g_main_context_invoke would run the job on this thread whenever the main
  // thread happens not to hold the context (between two iterations), touching GTK off it.
  auto* job = new Job{std::move(fn)};
  job->queued.store(true, std::memory_order_release);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, job, free_job);
}

bool GtkMainLoop::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkMainLoop::quit(int exit_code) {
  exit_code_ = exit_code;
  quit_requested_ = true;
  // gtk_main_quit must run on the main thread; posting it also wakes the loop.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

int GtkMainLoop::run() {
  if (!quit_requested_) gtk_main();
  return exit_code_;
}

bool GtkMainLoop::run_until(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

}  // namespace zentrova::host
