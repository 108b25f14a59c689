/*
 * Builds presigned S3 URLs with AWS Signature Version 4 in query-string form. presign_s3 adds the
 * X-Amz-* parameters to the caller's query, sorts and percent-encodes them into a canonical
 * request, and hashes that into the string to sign. It signs that string with a key made by
 * chaining HMAC-SHA256 over the date, region, service and terminator. The anonymous helpers supply
 * hex, SHA-256, HMAC and percent-encoding, and amz_date_now gives the UTC timestamp the date and
 * scope come from.
 */
#include "support/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <ctime>

namespace zentrova::testing {

namespace {

// Lowercase hex, high nibble first, so byte 0x3f becomes "3f"; both the request hash and the final
// signature use this form.
std::string hex(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string sha256_hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return hex(md, sizeof md);
}

// Returns raw digest bytes rather than hex, because each key-derivation step uses the previous
// digest as its key; len comes back as 32 for SHA-256.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// RFC 3986 unreserved characters stay; everything else is %XX (slashes too, unless kept).
std::string uri_encode(const std::string& s, bool keep_slash) {
  // Uppercase hex here, unlike hex(): a space becomes %20, and '/' becomes %2F unless it is kept.
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes of 0x80 and above non-negative, so c >> 4 indexes the
  // table; UTF-8 C3 A9 becomes %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string presign_s3(const S3Credentials& creds, const std::string& method, const std::string& scheme,
                       const std::string& host, const std::string& path,
                       const std::map<std::string, std::string>& query, const std::string& amz_date,
                       std::uint32_t expires_s) {
  // The YYYYMMDD part of the timestamp; the scope binds the signature to that day, the region and
  // the s3 service.
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = date + "/" + creds.region + "/s3/aws4_request";
  // A copy, so the signing parameters can be added; a caller key with the same name as one of them
  // is overwritten.
  std::map<std::string, std::string> q = query;
  q["X-Amz-Algorithm"] = "AWS4-HMAC-SHA256";
  q["X-Amz-Credential"] = creds.access_key + "/" + scope;
  q["X-Amz-Date"] = amz_date;
  q["X-Amz-Expires"] = std::to_string(expires_s);
  q["X-Amz-SignedHeaders"] = "host";
  std::string canonical_query;
  for (const auto& [k, v] : q) {  // std::map: sorted by key
    if (!canonical_query.empty()) canonical_query += "&";
    // Slashes are escaped in the query, so the credential's slashes appear as %2F; X-Amz-Signature
    // is not yet present, because it cannot sign itself.
    canonical_query += uri_encode(k, false) + "=" + uri_encode(v, false);
  }
  const std::string canonical_uri = uri_encode(path, true);
  // The host header line is followed by an empty line that ends the header block, and
  // UNSIGNED-PAYLOAD stands in for a body hash; a client sending another Host makes the server's
  // recomputed signature differ.
  const std::string canonical_request = method + "\n" + canonical_uri + "\n" + canonical_query + "\nhost:" + host +
                                        "\n\nhost\nUNSIGNED-PAYLOAD";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical_request);
  // Each HMAC keys on the previous digest, so the order secret, date, region, service, terminator
  // is fixed; any reordering changes every signature.
  std::string key = hmac("AWS4" + creds.secret_key, date);
  key = hmac(key, creds.region);
  key = hmac(key, "s3");
  key = hmac(key, "aws4_request");
  const std::string sig = hmac(key, to_sign);
  // The signature is appended after the canonical query, so the URL's other parameters keep the
  // signed order.
  return scheme + "://" + host + canonical_uri + "?" + canonical_query + "&X-Amz-Signature=" +
         hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

std::string amz_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r gives UTC, which the trailing Z requires.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace zentrova::testing
