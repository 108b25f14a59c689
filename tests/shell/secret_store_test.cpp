// The session token against a real Secret Service (a session bus with an unlocked keyring).
#include <gtest/gtest.h>

#include "shell/session_token.h"

namespace zentrova::shell {
namespace {

TEST(SessionToken, SetGetReplaceClear) {
  // Start from nothing; a clear of nothing is no error.
  ASSERT_TRUE(session_token_set(std::nullopt).ok());
  auto none = session_token_get();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(session_token_set(std::string("tok-1 ü")).ok());
  EXPECT_EQ(session_token_get()->value(), "tok-1 ü");
  ASSERT_TRUE(session_token_set(std::string("tok-2")).ok());
  EXPECT_EQ(session_token_get()->value(), "tok-2");
  ASSERT_TRUE(session_token_set(std::nullopt).ok());
  EXPECT_FALSE(session_token_get()->has_value());
  ASSERT_TRUE(session_token_set(std::nullopt).ok());
}

TEST(SessionToken, OtherAccountsAreLeftAlone) {
  platform::SecretEntry other{"com.quillbrook.zentrova", "something-else"};
  ASSERT_TRUE(platform::secret_set(other, "keep").ok());
  ASSERT_TRUE(session_token_set(std::string("t")).ok());
  ASSERT_TRUE(session_token_set(std::nullopt).ok());
  EXPECT_EQ(platform::secret_get(other)->value(), "keep");
  ASSERT_TRUE(platform::secret_delete(other).ok());
}

}  // namespace
}  // namespace zentrova::shell
