/*
 * Produces minisign-format public keys and signatures from a fresh Ed25519 key, using OpenSSL.
 * generate makes the key and a random 8-byte key id; public_key_base64, sign and sign_legacy build
 * minisign's text files and base64 the whole text once more. A signature file holds an algorithm
 * tag, the key id and a signature over the data, or over its BLAKE2b-512 digest in the "ED" form,
 * then a global signature over that signature followed by the trusted comment. Copies of a key
 * share one EVP_PKEY through a shared_ptr.
 */
#include "support/minisign_signer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace zentrova::testing {

struct TestSigningKey::Key {
  // Freed when the last TestSigningKey copy holding it goes away.
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// Ed25519 signs the whole message in one pass, so no digest is named at init; throws unless
// exactly 64 bytes come out.
std::string ed25519_sign(EVP_PKEY* pkey, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("signing failed");
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

// The raw 64-byte digest signed in the prehashed form.
std::string blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Bytes run from last to first, so the id prints as a little-endian 64-bit number in upper-case
// hex: id bytes 01 then seven zeros give "0000000000000001".
std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view data) {
  // EVP_EncodeBlock writes padded base64 without newlines and a trailing NUL; the buffer holds 4
  // characters per 3 bytes rounded up plus that NUL, which n excludes.
  std::vector<unsigned char> out(4 * ((data.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

TestSigningKey TestSigningKey::generate() {
  TestSigningKey k;
  k.key_ = std::make_shared<Key>();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &k.key_->pkey) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("key generation failed");
  }
  EVP_PKEY_CTX_free(ctx);
  // The random id ties signatures to this key in the files built below.
  if (RAND_bytes(k.key_id_.data(), static_cast<int>(k.key_id_.size())) != 1) throw std::runtime_error("no random");
  return k;
}

std::string TestSigningKey::public_key_base64() const {
  std::string pk(32, '\0');
  std::size_t len = pk.size();
  EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(pk.data()), &len);
  // 42 raw bytes: the "Ed" tag, the 8-byte id and the 32-byte public key.
  std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(key_id_.data()), key_id_.size()) + pk;
  std::string text = "untrusted comment: minisign public key " + hex_id(key_id_) + "\n" + base64_encode(raw) + "\n";
  return base64_encode(text);
}

std::string TestSigningKey::signature_text(std::string_view data, std::string_view trusted_comment,
                                           bool prehash) const {
  // The prehashed form signs the BLAKE2b-512 digest and is tagged "ED"; otherwise the data itself
  // is signed and tagged "Ed".
  const std::string sig = prehash ? ed25519_sign(key_->pkey, blake2b512(data)) : ed25519_sign(key_->pkey, data);
  std::string line = std::string(prehash ? "ED" : "Ed") +
                     std::string(reinterpret_cast<const char*>(key_id_.data()), key_id_.size()) + sig;
  // Signing the signature with the trusted comment appended binds that comment to it.
  const std::string global = ed25519_sign(key_->pkey, sig + std::string(trusted_comment));
  return "untrusted comment: signature from a test key\n" + base64_encode(line) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + base64_encode(global) + "\n";
}

std::string TestSigningKey::sign(std::string_view data, std::string_view trusted_comment) const {
  // The prehashed signature file, base64-encoded as a whole.
  return base64_encode(signature_text(data, trusted_comment, true));
}

std::string TestSigningKey::sign_legacy(std::string_view data) const {
  // The unhashed form with the fixed trusted comment "timestamp:0".
  return base64_encode(signature_text(data, "timestamp:0", false));
}

}  // namespace zentrova::testing
