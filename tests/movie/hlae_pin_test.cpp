// HLAE's pin: versions, the URL rule on the text and on the parsed URL, the digest, the slot,
// the command through the dispatcher, and the settings file that holds the built-in digest and
// the Windows-program runner.
#include <gtest/gtest.h>

#include <fstream>

#include "demos/command_runner.h"
#include "movie/hlae_pin.h"
#include "movie/host_settings.h"
#include "support/temp_home.h"

namespace zentrova::movie {
namespace {

// The release prefix that every accepted URL in these cases starts with; the cases build their
// URLs by appending to it.
const std::string kPrefix(kHlaeReleasePrefix);
// Sixty-four lower-case hex characters, the length the digest checks accept.
const std::string kDigest(64, 'a');

// Versions are dot-separated runs of decimal digits. An empty part, a sign, a letter or a
// seven-digit part makes the whole text nullopt. A six-digit part such as 999999 still passes.
TEST(HlaePin, VersionParts) {
  using Parts = std::optional<std::vector<std::uint32_t>>;
  using V = std::vector<std::uint32_t>;
  const std::vector<std::pair<std::string, Parts>> cases{
      {"2.193.1", V{2, 193, 1}},
      {"2", V{2}},
      {"999999.0", V{999999, 0}},
      {"2..1", std::nullopt},
      {"2.193.", std::nullopt},
      {".2", std::nullopt},
      {"+2.193.1", std::nullopt},
      {"2.1234567", std::nullopt},
      {"2.-1", std::nullopt},
      {"2.19a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(hlae_version_parts(text), parts) << text;
}

TEST(HlaePin, OnlyNewerVersionsThanTheBuiltInOneAreAccepted) {
  const auto built_in = *hlae_version_parts(kBuiltInHlaeVersion);
  for (const auto& [version, newer] : std::vector<std::pair<std::string, bool>>{
           {"2.193.2", true}, {"2.194", true}, {"2.193.1.1", true}, {"3", true},
           {"2.193.1", false}, {"2.193", false}, {"2.9.9", false}, {"2.193.0.9", false}}) {
    // Each version here parses, so the dereference holds for every case in the table.
    EXPECT_EQ(hlae_version_newer(*hlae_version_parts(version), built_in), newer) << version;
  }
}

// Only an https URL on the exact lower-case host with no port, under the release prefix, ending in
// lower-case ".zip" passes. It must have no query, fragment, blank, at sign, backslash, control
// character or dot segment, whether raw or percent-encoded. A malformed escape such as %zz also
// fails.
TEST(HlaePin, TheUrlRuleOnTheTextAndOnTheParsedUrl) {
  const std::vector<std::pair<std::string, bool>> cases{
      {std::string(kBuiltInHlaeUrl), true},
      {kPrefix + "v2.194/hlae_2_194.zip", true},
      {kPrefix + "v2.194/a%20b.zip", false},          // a decoded blank
      {kPrefix + "v2.194/hlae.ZIP", false},
      {kPrefix + "v2.194/hlae.zip?x=1", false},
      {kPrefix + "v2.194/hlae.zip#x.zip", false},
      {kPrefix + "v2.194/../hlae.zip", false},
      {kPrefix + "v2.194/%2e%2e/%2E%2E/hlae.zip", false},  // dots that the parser would not see
      {kPrefix + "v2.194/%2e./hlae.zip", false},
      {kPrefix + "v2.194/a%0ab.zip", false},          // a decoded line feed
      {kPrefix + "v2.194/a\x01" "b.zip", false},      // a raw control character
      {kPrefix + "v2.194/a\tb.zip", false},
      {kPrefix + "v2.194/hlae%zz.zip", false},        // not a percent escape
      {kPrefix + "v2.194/a b.zip", false},
      {kPrefix + "v2.194/a@b.zip", false},
      {kPrefix + "v2.194\\hlae.zip", false},
      {kPrefix + "v2.194/%5chlae.zip", false},        // a decoded backslash
      {kPrefix + "v2.194/./hlae.zip", false},         // the parser normalises it away
      {"http://github.com/advancedfx/advancedfx/releases/download/v2.194/hlae.zip", false},
      {"https://GITHUB.com/advancedfx/advancedfx/releases/download/v2.194/hlae.zip", false},
      {"https://github.com:443/advancedfx/advancedfx/releases/download/v2.194/hlae.zip", false},
      {kPrefix.substr(0, 58) + ".zip", false},
      {"", false},
  };
  // The URL is printed on failure so a failing row can be found among the cases.
  for (const auto& [url, ok] : cases) EXPECT_EQ(check_hlae_url(url), ok) << url;
}

// The slot is cleared by any rejected set instead of keeping the earlier pin, so the built-in pin
// applies again after a bad request.
TEST(HlaePin, TheSlotKeepsAnAcceptedPinAndEmptiesOnARejectedOne) {
  const std::string url = kPrefix + "v2.194.0/hlae_2_194_0.zip";
  HlaePinSlot slot;
  // The second member is the settings' built-in digest; built_in_hlae_pin takes it from there and
  // yields an empty digest when the settings hold none.
  const HostSettings settings{{}, std::string(64, 'b')};
  EXPECT_EQ(slot.current_or_built_in(settings), built_in_hlae_pin(settings));
  EXPECT_EQ(built_in_hlae_pin(settings).url, kBuiltInHlaeUrl);
  EXPECT_EQ(built_in_hlae_pin(HostSettings{}).sha256, "");

  const HlaePin good{"2.194.0", url, std::string(64, 'A')};  // upper-case digits are accepted
  // set returns true only when version, URL and digest all pass, and only then is the pin stored.
  EXPECT_TRUE(slot.set(good));
  EXPECT_EQ(slot.current(), good);
  struct Case {
    std::string what;
    HlaePin pin;
  };
  const std::vector<Case> rejected{
      {"the built-in version", {"2.193.1", kPrefix + "v2.193.1/hlae_2_193_1.zip", kDigest}},
      {"an older version", {"2.9.9", kPrefix + "v2.9.9/hlae.zip", kDigest}},
      {"a URL without /v<version>/", {"2.194.0", kPrefix + "v2.194/hlae_2_194_0.zip", kDigest}},
      {"a URL for another version", {"2.194.0", kPrefix + "v2.194.01/hlae.zip", kDigest}},
      {"63 digest characters", {"2.194.0", url, std::string(63, 'a')}},
      {"65 digest characters", {"2.194.0", url, std::string(65, 'a')}},
      {"a digest with a non-hex letter", {"2.194.0", url, std::string(63, 'a') + "g"}},
      {"a bad version", {"2.194.", url, kDigest}},
      {"a bad URL", {"2.194.0", url + "?x=1", kDigest}},
  };
  for (const auto& c : rejected) {
    // The good pin is stored again before each case, so the empty slot afterwards shows that this
    // rejection cleared it.
    EXPECT_TRUE(slot.set(good));
    EXPECT_FALSE(slot.set(c.pin)) << c.what;
    EXPECT_EQ(slot.current(), std::nullopt) << c.what;  // the built-in pin applies again
  }
}

TEST(HlaePin, TheCommandAnswersTrueOrFalseAndMissingKeysAreRejected) {
  testing::TempHome home;
  host::App app = host::App::create();
  const std::string url = kPrefix + "v2.195/hlae_2_195.zip";
  auto set = [&](Json body) { return testing::call(app, "demo_movie_set_hlae_pin", std::move(body)); };
  // An unknown key is ignored. A pin that passes answers true and is stored in the process-wide
  // slot.
  EXPECT_EQ(set({{"version", "2.195"}, {"url", url}, {"sha256", kDigest}, {"extra", 1}}).json, true);
  EXPECT_EQ(HlaePinSlot::process().current()->version, "2.195");
  // A version that is not newer answers false rather than raising an error, and it still empties
  // the slot.
  EXPECT_EQ(set({{"version", "2.193.1"}, {"url", url}, {"sha256", kDigest}}).json, false);
  EXPECT_EQ(HlaePinSlot::process().current(), std::nullopt);
  // A missing or wrongly typed key is refused by the dispatcher with a message naming the key, and
  // the pin is never checked.
  EXPECT_EQ(testing::rejection_of(set({{"version", "2.195"}, {"url", url}})),
            "invalid args `sha256` for command `demo_movie_set_hlae_pin`: command demo_movie_set_hlae_pin missing "
            "required key sha256");
  EXPECT_EQ(testing::rejection_of(set({{"version", 2}, {"url", url}, {"sha256", kDigest}})),
            "invalid args `version` for command `demo_movie_set_hlae_pin`: invalid type: integer `2`, expected a string");
}

TEST(HostSettings, TheRunnerAndTheBuiltInDigestFromTheSettingsFile) {
  testing::TempHome home;
  // With no settings file the load succeeds with an empty runner and no digest.
  auto defaults = load_host_settings();
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->windows_runner.empty());
  EXPECT_EQ(defaults->hlae_sha256, std::nullopt);

  // The file lives in the application's folder under the temporary home's config directory; the
  // folder is created because the temporary home starts empty.
  const std::filesystem::path file = home.config() / "com.quillbrook.zentrova" / kHostSettingsName;
  std::filesystem::create_directories(file.parent_path());
  // The unknown "other" key must not make the parse fail, and the upper-case digest is kept as
  // written.
  std::ofstream(file) << R"({"windowsRunner": ["/opt/proton/proton", "run"], "hlaeSha256": ")" << std::string(64, 'C')
                      << R"(", "other": true})";
  auto loaded = load_host_settings();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->windows_runner, (std::vector<std::string>{"/opt/proton/proton", "run"}));
  EXPECT_EQ(loaded->hlae_sha256, std::string(64, 'C'));

  // A runner that is not an array of non-empty strings, a digest that is not a 64-character
  // string, a top-level array or broken JSON are all refused.
  for (const std::string bad : {R"({"windowsRunner": "wine"})", R"({"windowsRunner": ["wine", ""]})",
                                R"({"hlaeSha256": "abc"})", R"({"hlaeSha256": 5})", "[]", "{"}) {
    EXPECT_FALSE(parse_host_settings(bad)) << bad;
  }
  // An explicit null for either key counts as absent.
  EXPECT_TRUE(parse_host_settings(R"({"windowsRunner": null, "hlaeSha256": null})"));
}

}  // namespace
}  // namespace zentrova::movie
