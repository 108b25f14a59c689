// Presigned URLs for an S3-compatible storage server (AWS Signature Version 4, query-string
// form, unsigned payload), as a cloud service hands them to the page. Test support only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zentrova::testing {

struct S3Credentials {
  std::string access_key;
  std::string secret_key;
  std::string region = "us-east-1";
};

// A URL for `method` on "scheme://host/path" with the given extra query parameters, signed
// for `host` only, valid `expires_s` seconds from `amz_date` ("YYYYMMDDTHHMMSSZ").
std::string presign_s3(const S3Credentials& creds, const std::string& method, const std::string& scheme,
                       const std::string& host, const std::string& path,
                       const std::map<std::string, std::string>& query, const std::string& amz_date,
                       std::uint32_t expires_s);

// The current time as "YYYYMMDDTHHMMSSZ".
std::string amz_date_now();

}  // namespace zentrova::testing
