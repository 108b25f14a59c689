// Minisign signature checks: only a prehashed Ed25519 signature made by the configured key over
// exactly these bytes, with an intact trusted comment, passes; every other case has its kind.
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/minisign_signer.h"
#include "support/temp_home.h"

namespace zentrova::update {
namespace {

using testing::TestSigningKey;

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
// failed parse still fails the test, and std::get then throws.
PublicKey key_of(const TestSigningKey& k) {
  auto parsed = parse_public_key(k.public_key_base64());
  EXPECT_TRUE(std::holds_alternative<PublicKey>(parsed));
  return std::get<PublicKey>(parsed);
}

// Folds parsing and verifying into one value: nullopt means the signature passed, otherwise it
// holds the kind of the first failure from either step.
std::optional<SignatureErrorKind> outcome(const PublicKey& key, const std::string& sig_text, std::string_view data) {
  auto sig = parse_signature(sig_text);
  if (auto* e = std::get_if<SignatureError>(&sig)) return e->kind;
  auto err = verify(key, std::get<Signature>(sig), data);
  if (err) return err->kind;
  return std::nullopt;
}

// Replaces the trusted comment line of a base64-wrapped signature, keeping its signature.
std::string with_comment(const std::string& b64, const std::string& comment) {
  std::string text = *base64_decode(b64);
  // The +1 keeps the preceding newline, so the replacement starts at "trusted comment:" and ends
  // before the global signature line that follows.
  auto start = text.find("\ntrusted comment: ") + 1;
  auto end = text.find('\n', start);
  text.replace(start, end - start, "trusted comment: " + comment);
  return testing::base64_encode(text);
}

TEST(Minisign, OnlyTheRightKeyOverTheRightBytesWithAnIntactCommentPasses) {
  const TestSigningKey key = TestSigningKey::generate();
  const TestSigningKey other = TestSigningKey::generate();
  const std::string data = "the bundle's bytes";
  const std::string good = key.sign(data);
  std::string flipped_sig = *base64_decode(good);
  // The signature line is the second line; change one of its characters to another base64 one.
  auto line2 = flipped_sig.find('\n') + 20;
  // Swapping A and B changes the decoded bytes while the line stays valid base64, so the failure
  // comes from verification rather than parsing.
  flipped_sig[line2] = flipped_sig[line2] == 'A' ? 'B' : 'A';

  // A changed file gives bad_signature. A changed comment gives bad_trusted_comment, because the
  // global signature covers the comment. Another key is caught by its key id, the whole-message
  // form is refused as unsupported_algorithm, and a three-line text is malformed.
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::optional<SignatureErrorKind> expected;
  } cases[] = {
      {"good, base64 form", good, data, std::nullopt},
      {"good, text form", key.signature_text(data, "timestamp:1", true), data, std::nullopt},
      {"tampered file", good, data + "!", SignatureErrorKind::bad_signature},
      {"truncated file", good, data.substr(0, data.size() - 1), SignatureErrorKind::bad_signature},
      {"altered signature", testing::base64_encode(flipped_sig), data, SignatureErrorKind::bad_signature},
      {"another key", other.sign(data), data, SignatureErrorKind::wrong_key_id},
      {"legacy whole-file kind", key.sign_legacy(data), data, SignatureErrorKind::unsupported_algorithm},
      {"altered trusted comment", with_comment(good, "timestamp:9"), data, SignatureErrorKind::bad_trusted_comment},
      {"not a signature", "hello", data, SignatureErrorKind::malformed_signature},
      {"three lines", testing::base64_encode("untrusted comment: x\nAAAA\ntrusted comment: y\n"), data,
       SignatureErrorKind::malformed_signature},
  };
  const PublicKey pk = key_of(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(pk, c.signature, c.data), c.expected);
  }
}

TEST(Minisign, FilesAreCheckedInPieces) {
  const TestSigningKey key = TestSigningKey::generate();
  testing::TempDir dir;
  // The file is over 3 MiB and not a round size, so it spans more than one piece; the i*31 mod 251
  // pattern varies with the position of each byte.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  const auto file = dir.path() / "bundle";
  // The temporary stream is flushed and closed at the end of the statement, before verify_file
  // reads the file.
  std::ofstream(file, std::ios::binary) << data;
  auto sig = std::get<Signature>(parse_signature(key.sign(data)));
  EXPECT_FALSE(verify_file(key_of(key), sig, file).has_value());
  // One byte appended after signing must fail as bad_signature, not as a read problem.
  std::ofstream(file, std::ios::binary | std::ios::app) << "x";
  auto err = verify_file(key_of(key), sig, file);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, SignatureErrorKind::bad_signature);
  // A missing path is unreadable_file, which is kept apart from a mismatch.
  auto missing = verify_file(key_of(key), sig, dir.path() / "none");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->kind, SignatureErrorKind::unreadable_file);
}

TEST(Minisign, PublicKeyForms) {
  // The key the program is built with; minisign prints its id most significant byte first.
  auto built = parse_public_key(ZENTROVA_BUILD_PUBKEY);
  ASSERT_TRUE(std::holds_alternative<PublicKey>(built));
  const std::string text = *base64_decode(ZENTROVA_BUILD_PUBKEY);
  // The decoded text must contain the id as key_id_text renders it; this is checked as a
  // substring.
  EXPECT_NE(text.find(key_id_text(std::get<PublicKey>(built).key_id)), std::string::npos) << text;

  // The two-line text and its bare key line are the same key.
  auto from_text = parse_public_key(text);
  // Everything after the first newline is the bare base64 key line.
  auto from_line = parse_public_key(text.substr(text.find('\n') + 1));
  ASSERT_TRUE(std::holds_alternative<PublicKey>(from_text));
  ASSERT_TRUE(std::holds_alternative<PublicKey>(from_line));
  EXPECT_EQ(std::get<PublicKey>(from_text).key, std::get<PublicKey>(built).key);
  EXPECT_EQ(std::get<PublicKey>(from_line).key_id, std::get<PublicKey>(built).key_id);

  // Refused as malformed_key: empty input, invalid base64, and two well-formed base64 strings that
  // do not hold a key.
  for (const char* bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKQUFBQQo=", "QUJD"}) {
    SCOPED_TRACE(bad);
    auto k = parse_public_key(bad);
    ASSERT_TRUE(std::holds_alternative<SignatureError>(k));
    EXPECT_EQ(std::get<SignatureError>(k).kind, SignatureErrorKind::malformed_key);
  }
}

TEST(Minisign, Base64IsStrict) {
  // Padding is required and must be trailing: four characters decode to three bytes, or to two
  // with one '=', or to one with two.
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode("aGlh"), "hia");
  EXPECT_EQ(base64_decode("aA=="), "h");
  // Refused: missing padding, padding inside the text, a trailing newline, a space, padding alone,
  // and empty input.
  for (const char* bad : {"aGk", "aG=k", "a=Gk", "aGk=\n", "aG k", "====", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad).has_value());
  }
}

}  // namespace
}  // namespace zentrova::update
