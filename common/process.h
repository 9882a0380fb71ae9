// The process runner: starts a program found through PATH with an argument
// list (no shell), feeds its standard input, collects what it writes and
// waits for it without a time limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvik {

// Where the program's output goes.
enum class Capture {
  Stdout,    // standard output kept; standard error collected apart and dropped
  Combined,  // standard output and error into one buffer, in the order written
  Nothing,   // every stream on the null device
};

struct RunRequest {
  std::string program = "";  // looked up through PATH unless it holds a slash
  std::vector<std::string> args = {};
  std::optional<std::string> input = std::nullopt;  // standard input; none means the null device
  Capture capture = Capture::Stdout;
};

struct RunResult {
  std::string output;  // what was captured, also when the run failed
  Error err;           // "exit status N", "signal: NAME" or the start-up error
};

// Finds `program` as a shell's PATH lookup does: only executable regular
// files count. The error reads `exec: "wg": executable file not found in $PATH`.
Error lookPath(std::string_view program, std::string& found);

RunResult runProcess(const RunRequest& req);

// The lower-case name used in "signal: NAME" ("killed", "terminated").
std::string signalName(int sig);

}  // namespace tarvik
