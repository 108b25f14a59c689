// Reading the parts of "upload_transfer_send" from the page: each part is an object with
// "partNumber", "offset", "size", "url" and "headers" (other members ignored) or an array of
// those five values in that order; failures carry the argument texts of the bridge.
#pragma once

#include "shell/command_call.h"
#include "upload/part_upload.h"

namespace zentrova::shell {

template <>
struct ArgReader<upload::PartTarget> {
  static Result<std::vector<std::pair<std::string, std::string>>> read_headers(const Json& j) {
    if (!j.is_object()) return error(invalid_type(j, "a map"));
    std::vector<std::pair<std::string, std::string>> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      auto v = ArgReader<std::string>::read(it.value());
      if (!v) return std::move(v).take_error();
      out.emplace_back(it.key(), std::move(v).value());
    }
    return out;
  }

  static Result<upload::PartTarget> read(const Json& j) {
    static constexpr const char* names[] = {"partNumber", "offset", "size", "url", "headers"};
    const Json* fields[5] = {};
    if (j.is_array()) {
      if (j.size() != 5) {
        return error("invalid length " + std::to_string(j.size()) + ", expected struct PartTarget with 5 elements");
      }
      for (std::size_t i = 0; i < 5; ++i) fields[i] = &j[i];
    } else if (j.is_object()) {
      for (std::size_t i = 0; i < 5; ++i) {
        auto it = j.find(names[i]);
        if (it == j.end()) return error(std::string("missing field `") + names[i] + "`");
        fields[i] = &*it;
      }
    } else {
      return error(invalid_type(j, "struct PartTarget"));
    }
    upload::PartTarget p;
    auto number = ArgReader<std::uint32_t>::read(*fields[0]);
    if (!number) return std::move(number).take_error();
    auto offset = ArgReader<std::uint64_t>::read(*fields[1]);
    if (!offset) return std::move(offset).take_error();
    auto size = ArgReader<std::uint64_t>::read(*fields[2]);
    if (!size) return std::move(size).take_error();
    auto url = ArgReader<std::string>::read(*fields[3]);
    if (!url) return std::move(url).take_error();
    auto headers = read_headers(*fields[4]);
    if (!headers) return std::move(headers).take_error();
    p.part_number = *number;
    p.offset = *offset;
    p.size = *size;
    p.url = std::move(url).value();
    p.headers = std::move(headers).value();
    return p;
  }
};

}  // namespace zentrova::shell
