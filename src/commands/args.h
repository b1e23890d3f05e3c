// Typed access to a command's JSON arguments. A missing key or a value of the wrong type is the
// bridge's own error, raised before the command body runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/uuid.h"
#include "store/app_kind.h"

namespace lumenary {

struct ArgError {
  std::string message;
};

class ArgReader {
 public:
  ArgReader(std::string_view command, const OJson& args) : command_(command), args_(args) {}

  const OJson& raw(std::string_view key) const;  // the value, or ArgError when missing
  std::string string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;  // null or absent: none
  bool boolean(std::string_view key) const;
  Uuid uuid(std::string_view key) const;
  AppKind kind(std::string_view key) const;
  std::optional<AppKind> optional_kind(std::string_view key) const;
  ProfileColor color(std::string_view key) const;
  std::vector<Uuid> uuid_list(std::string_view key) const;
  // Null or absent: none.
  std::optional<std::vector<std::string>> optional_string_list(std::string_view key) const;
  // Absent: `fallback`.
  bool optional_boolean(std::string_view key, bool fallback) const;

  // Raises the bridge's invalid-arguments error for `key` with the reader's text.
  [[noreturn]] void fail(std::string_view key, const std::string& reason) const;

 private:
  std::string_view command_;
  const OJson& args_;
};

}  // namespace lumenary
