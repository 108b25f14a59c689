/*
 * Tests that the application context is built on a separate thread with an 8 MiB stack, and how
 * failures are reported. build_context_on_thread takes an asset map and an optional builder, runs
 * the builder on a thread other than the caller's, and returns a result whose error text the tests
 * compare exactly. run_on_stack is the lower-level runner and returns a Status. An exception
 * thrown by the builder becomes an error message, a thread that cannot be created is reported
 * before the builder ever runs, and build_context_or_exit turns a failure into exit code 101.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "config/context_thread.h"

namespace zentrova::config {
namespace {

// Reads the calling thread's stack size from its pthread attributes; returns 0 when they cannot be
// read, which would fail the 8 MiB check below.
std::size_t current_stack_bytes() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(ContextThread, BuildsTheContextOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  pthread_t builder_thread{};
  const pthread_t caller = pthread_self();
  auto ctx = build_context_on_thread(embedded_asset_map(), [&](AssetMap assets) {
    stack = current_stack_bytes();
    builder_thread = pthread_self();
    return build_context(assets);
  });
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_EQ(kContextStackBytes, 8388608u);
  EXPECT_FALSE(pthread_equal(builder_thread, caller));
  EXPECT_EQ(ctx->config.identifier, "com.quillbrook.zentrova");
  EXPECT_TRUE(ctx->assets->asset_provider_get("/index.html").has_value());
}

TEST(ContextThread, DefaultBuilderIsBuildContext) {
  auto ctx = build_context_on_thread(embedded_asset_map());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx->config.window("main")->width, 1280);
}

TEST(ContextThread, DeepStackUseFitsOnTheThread) {
  // Uses about 6 MiB of the thread's stack in one frame chain.
  Status st = run_on_stack(kContextStackBytes, [] {
    volatile char block[6 * 1024 * 1024];
    for (std::size_t i = 0; i < sizeof block; i += 4096) block[i] = static_cast<char>(i);
    block[sizeof block - 1] = 1;
  });
  EXPECT_TRUE(st.ok()) << st.error();
}

TEST(ContextThread, FailureOfTheBuilderIsReported) {
  auto ctx = build_context_on_thread(AssetMap{}, [](AssetMap) -> AppContext { throw std::runtime_error("boom"); });
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error(), "the generated context panicked during its creation: boom");
}

TEST(ContextThread, ThreadThatCannotBeCreatedIsReported) {
  // A stack of 2^62 bytes cannot be allocated, so thread creation fails and the error text begins
  // with "threadCreate: ".
  Status st = run_on_stack(std::size_t{1} << 62, [] {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("threadCreate: ", 0), 0u) << st.error();

  bool ran = false;
  auto ctx = build_context_on_thread(
      AssetMap{},
      [&](AssetMap a) {
        ran = true;
        return build_context(a);
      },
      std::size_t{1} << 62);
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error(), "unable to create thread with 8MiB stack");
  EXPECT_FALSE(ran);
}

TEST(ContextThreadDeathTest, FailedBuildEndsTheProcessWithCode101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_or_exit(AssetMap{}, [](AssetMap) -> AppContext { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(101), "zentrova: the generated context panicked during its creation: boom");
}

}  // namespace
}  // namespace zentrova::config
