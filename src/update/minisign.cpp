/*
 * Parses minisign public keys and signatures and checks data against them with OpenSSL. Text first
 * goes through unwrap, which accepts the plain text or its base64, and is then split into lines
 * and decoded with the strict base64_decode. verify and verify_file feed the data to a BLAKE2b-512
 * digest and pass it to check_digest. check_digest checks the algorithm, the key id, the Ed25519
 * signature over the digest, and finally the global signature over the signature and the trusted
 * comment.
 */
#include "update/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace zentrova::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// verify_file reads files in 1 MiB pieces, so a large bundle never has to sit whole in memory.
constexpr std::size_t kFileChunk = 1 << 20;

SignatureError fail(SignatureErrorKind kind, std::string text) { return SignatureError{kind, std::move(text)}; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The text's lines without their line ends; a final line end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A CR before the LF is dropped, so a\r\nb\n gives the lines a and b.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A text form given as the base64 of itself is decoded once.
std::string unwrap(std::string_view text) {
  text = trim(text);
  // Text that already starts with the untrusted-comment prefix is used as is. Other text is
  // replaced by its decoded form only when that form starts with the prefix, so a bare key line is
  // returned unchanged.
  if (text.substr(0, kUntrusted.size()) == kUntrusted) return std::string(text);
  if (auto decoded = base64_decode(text)) {
    if (std::string_view(*decoded).substr(0, kUntrusted.size()) == kUntrusted) return *decoded;
  }
  return std::string(text);
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view from) {
  // Copies exactly N bytes; each caller passes a slice of a decoded buffer whose size it has
  // already checked.
  std::memcpy(out.data(), from.data(), N);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Ed25519 in OpenSSL is one-shot, so init gets no digest and the whole message goes to a single
// EVP_DigestVerify with a 64-byte signature.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// BLAKE2b-512 over the bytes that `next` hands out; nothing when reading fails.
class Blake2b512 {
 public:
  Blake2b512() : ctx_(EVP_MD_CTX_new()) {
    // ok_ records the first failure of init or update, after which finish gives nothing.
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) == 1;
  }
  void update(const char* data, std::size_t n) {
    if (ok_ && n > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, n) == 1;
  }
  std::optional<std::string> finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Anything but a 64-byte result is refused.
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1 || len != 64) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out), len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
  bool ok_ = false;
};

std::optional<SignatureError> check_digest(const PublicKey& key, const Signature& sig,
                                           const std::optional<std::string>& digest) {
  if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D') {
    return fail(SignatureErrorKind::unsupported_algorithm,
                "only prehashed Ed25519 signatures are accepted (algorithm \"" +
                    std::string(reinterpret_cast<const char*>(sig.algorithm.data()), 2) + "\")");
  }
  if (sig.key_id != key.key_id) {
    return fail(SignatureErrorKind::wrong_key_id, "signed with key " + key_id_text(sig.key_id) + ", expected key " +
                                                      key_id_text(key.key_id));
  }
  // A failed read or hash is reported only after the algorithm and key id checks have passed.
  if (!digest) return fail(SignatureErrorKind::unreadable_file, "the digest could not be computed");
  if (!ed25519_verify(key, sig.signature.data(), *digest)) {
    return fail(SignatureErrorKind::bad_signature, "the signature does not match the file");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix, so a changed comment fails even when the file's signature holds.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (!ed25519_verify(key, sig.global_signature.data(), global)) {
    return fail(SignatureErrorKind::bad_trusted_comment, "the trusted comment's signature does not check");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  // The length must be non-zero and a multiple of four.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // '=' is accepted only in the last two positions, and only when every later character is also
    // '=', so a text ending in "=A" fails.
    const bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alnum && c != '+' && c != '/' && !pad) return std::nullopt;
  }
  // Each four characters give three bytes.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock keeps the padding's zero bytes.
  if (text[text.size() - 1] == '=') --size;
  if (text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Walks the bytes from last to first, so id[7]=0xAB and id[0]=0x01 give a text that starts with
  // "AB" and ends with "01".
  for (std::size_t i = id.size(); i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  return out;
}

Parsed<PublicKey> parse_public_key(std::string_view text) {
  const std::string body = unwrap(text);
  auto lines = lines_of(body);
  std::string_view key_line;
  // Two lines are accepted only when the first starts with the untrusted comment; a single line is
  // taken as the bare key line.
  if (lines.size() == 2 && lines[0].substr(0, kUntrusted.size()) == kUntrusted) {
    key_line = trim(lines[1]);
  } else if (lines.size() == 1) {
    key_line = trim(lines[0]);
  } else {
    return fail(SignatureErrorKind::malformed_key, "a public key has one comment line and one key line");
  }
  auto raw = base64_decode(key_line);
  // The 42 bytes are a 2-byte algorithm, an 8-byte key id and a 32-byte key.
  if (!raw || raw->size() != 42) return fail(SignatureErrorKind::malformed_key, "the key line is not a minisign key");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail(SignatureErrorKind::malformed_key, "the key is not an Ed25519 key");
  }
  PublicKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Parsed<Signature> parse_signature(std::string_view text) {
  const std::string body = unwrap(text);
  auto lines = lines_of(body);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return fail(SignatureErrorKind::malformed_signature,
                "a signature has an untrusted comment, a signature line, a trusted comment and its signature");
  }
  auto sig = base64_decode(trim(lines[1]));
  // The 74 bytes are a 2-byte algorithm, an 8-byte key id and a 64-byte signature.
  if (!sig || sig->size() != 74) return fail(SignatureErrorKind::malformed_signature, "the signature line is malformed");
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) {
    return fail(SignatureErrorKind::malformed_signature, "the trusted comment's signature is malformed");
  }
  Signature s;
  copy_to(s.algorithm, std::string_view(*sig).substr(0, 2));
  copy_to(s.key_id, std::string_view(*sig).substr(2, 8));
  copy_to(s.signature, std::string_view(*sig).substr(10, 64));
  // The prefix check above ensures that this substring starts just past "trusted comment: ", and
  // lines_of has already removed the line end.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_to(s.global_signature, std::string_view(*global));
  return s;
}

std::optional<SignatureError> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  Blake2b512 digest;
  digest.update(data.data(), data.size());
  return check_digest(key, sig, digest.finish());
}

std::optional<SignatureError> verify_file(const PublicKey& key, const Signature& sig,
                                          const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(SignatureErrorKind::unreadable_file, "cannot open " + file.string());
  Blake2b512 digest;
  std::vector<char> buffer(kFileChunk);
  // The last read fills only part of the buffer and ends the loop, but gcount gives its length, so
  // that tail is still hashed.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching end of file sets failbit and eofbit, which is expected; only badbit marks a read
  // error.
  if (in.bad()) return fail(SignatureErrorKind::unreadable_file, "cannot read " + file.string());
  return check_digest(key, sig, digest.finish());
}

}  // namespace zentrova::update
