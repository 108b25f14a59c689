// A minisign signer for tests: an Ed25519 key pair made at test time (the secret never leaves
// the test process) and signatures in minisign's text form, prehashed ("ED") or, to test their
// refusal, of the legacy whole-message kind ("Ed").
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zentrova::testing {

class TestSigningKey {
 public:
  // A fresh key pair with a random key id.
  static TestSigningKey generate();

  // The public key as the program is configured with it: base64 of the two-line text form.
  std::string public_key_base64() const;
  // The signature of `data` as the manifest carries it: base64 of the four-line text form.
  std::string sign(std::string_view data, std::string_view trusted_comment = "timestamp:0\tfile:bundle.tar.gz") const;
  std::string sign_legacy(std::string_view data) const;
  // The four-line text itself (not base64).
  std::string signature_text(std::string_view data, std::string_view trusted_comment, bool prehash) const;

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  struct Key;
  std::shared_ptr<Key> key_;
  std::array<std::uint8_t, 8> key_id_{};
};

// Standard base64 with padding.
std::string base64_encode(std::string_view data);

}  // namespace zentrova::testing
