// Errors are values: every command returns a result or one of these.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace lumenary {

class CommandError {
 public:
  enum class Kind {
    ProfileNotFound,
    DuplicateName,
    EmptyName,
    OfficialAppMissing,
    CliBinaryMissing,
    WrappersUnsupported,
    Io,
    Serialization,
    Plist,
    // A background job delivered no result (it threw, or its pool shut down before it ran).
    JobFailed,
    Other,
  };

  static CommandError profile_not_found() { return CommandError(Kind::ProfileNotFound); }
  static CommandError duplicate_name(std::string name) {
    return CommandError(Kind::DuplicateName, std::move(name));
  }
  static CommandError empty_name() { return CommandError(Kind::EmptyName); }
  // `launch_services`: the hint about macOS indexing the app, which means nothing on Linux.
  static CommandError official_app_missing(std::string display_name, bool launch_services = true) {
    return CommandError(Kind::OfficialAppMissing, std::move(display_name), launch_services ? "" : "linux");
  }
  static CommandError cli_binary_missing(std::string binary, std::string install_command) {
    return CommandError(Kind::CliBinaryMissing, std::move(binary), std::move(install_command));
  }
  static CommandError wrappers_unsupported() { return CommandError(Kind::WrappersUnsupported); }
  // `description` is the underlying error's own text (see os_error_text).
  static CommandError io(std::string description) { return CommandError(Kind::Io, std::move(description)); }
  static CommandError io_errno(int err);
  static CommandError serialization(std::string description) {
    return CommandError(Kind::Serialization, std::move(description));
  }
  static CommandError plist(std::string description) {
    return CommandError(Kind::Plist, std::move(description));
  }
  // Shown as "{job} join: {reason}".
  static CommandError job_failed(std::string job, std::string reason) {
    return CommandError(Kind::JobFailed, std::move(job), std::move(reason));
  }
  static CommandError other(std::string text) { return CommandError(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // The text the page shows verbatim.
  std::string display() const;

  bool operator==(const CommandError&) const = default;

 private:
  explicit CommandError(Kind kind, std::string payload = {}, std::string extra = {})
      : kind_(kind), payload_(std::move(payload)), extra_(std::move(extra)) {}

  Kind kind_;
  std::string payload_;
  std::string extra_;
};

// "{message} (os error {n})", the form every OS error is shown in.
std::string os_error_text(int err);

// A value or a CommandError.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(CommandError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const CommandError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, CommandError> v_;
};

struct Unit {
  bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok_status() {
  return Unit{};
}

}  // namespace lumenary

// Propagates the error of an expression that yields a Result.
#define LUMENARY_TRY(expr)                                          \
  do {                                                              \
    auto lumenary_try_result_ = (expr);                             \
    if (!lumenary_try_result_) return lumenary_try_result_.error(); \
  } while (0)
