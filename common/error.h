// An operation's outcome: absent on success, otherwise a message that says
// what failed, exact and with the offending value, and goes into log lines
// unchanged; texts that come from the system read inside it as errnoText and
// inSentence write them. A caller that must tell causes apart (a missing
// file) reads the system's error number behind it, when there is one.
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

// The system's reason for errno value `err`, all in lower case ("no such
// file or directory").
std::string errnoText(int err);

// A reason text the system wrote as a sentence of its own ("Address already
// in use"), its first letter lowered to read inside a message.
std::string inSentence(std::string reason);

}  // namespace tarvik
