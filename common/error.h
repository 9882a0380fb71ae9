// An operation's outcome: absent on success, otherwise a message that is
// the system's own error text and goes into log lines unchanged.
#pragma once

#include <string>
#include <utility>

namespace tarvik {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }

  // A new error whose text is `prefix` followed by this one's ("wg genkey: " + ...).
  Error wrap(const std::string& prefix) const { return Error(prefix + message_); }

 private:
  bool failed_ = false;
  std::string message_;
};

}  // namespace tarvik
