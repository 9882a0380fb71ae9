// An operation's outcome: absent on success, otherwise a message that is
// the system's own error text and goes into log lines unchanged. A caller
// that must tell causes apart (a missing file) reads the system's error
// number behind it, when there is one.
#pragma once

#include <string>
#include <utility>

namespace tarvik {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0)
      : failed_(true), code_(code), message_(std::move(message)) {}

  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }
  // The errno value the failure came from (ENOENT); 0 when it came from none.
  int code() const { return code_; }

  // A new error whose text is `prefix` followed by this one's ("wg genkey: " + ...).
  Error wrap(const std::string& prefix) const { return Error(prefix + message_, code_); }

 private:
  bool failed_ = false;
  int code_ = 0;
  std::string message_;
};

}  // namespace tarvik
