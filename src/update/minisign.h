// Minisign signatures: the updater's public key and a bundle's detached signature, and the check
// of a file against them. A signature is accepted only when
//   - it is of the prehashed kind ("ED": Ed25519 over the file's BLAKE2b-512 digest),
//   - its key id is the public key's,
//   - the Ed25519 signature over the digest checks against the key, and
//   - the global signature over the signature and its trusted comment checks too.
// Anything else is refused with its own kind.
//
// Text forms: the public key is accepted as its two-line text ("untrusted comment: ..." and the
// base64 key line), as the base64 of that text (the configured form), or as the bare key line;
// a signature as its four-line text or as the base64 of that text.
//
// Threads: any; everything here is a pure function of its inputs (and the file's bytes).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zentrova::update {

enum class SignatureErrorKind {
  malformed_key,          // the public key text is not a minisign Ed25519 public key
  malformed_signature,    // the signature text is not a minisign signature
  unsupported_algorithm,  // not the prehashed Ed25519 kind
  wrong_key_id,           // made with another key
  bad_signature,          // the digest's signature does not check: the file is not the signed one
  bad_trusted_comment,    // the global signature over the trusted comment does not check
  unreadable_file,        // the file could not be read
};

struct SignatureError {
  SignatureErrorKind kind;
  std::string text;
};

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

template <class T>
using Parsed = std::variant<T, SignatureError>;

Parsed<PublicKey> parse_public_key(std::string_view text);
Parsed<Signature> parse_signature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Checks bytes in memory, or a file read in pieces; nothing when the signature holds.
std::optional<SignatureError> verify(const PublicKey& key, const Signature& sig, std::string_view data);
std::optional<SignatureError> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

// Strict base64 (padding required, no white space); nothing when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zentrova::update
