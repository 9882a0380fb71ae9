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
enum class captureMode {
  standardOutput,  // standard output kept; standard error collected apart and dropped
  combined,        // standard output and error into one buffer, in the order written
  nothing,         // every stream on the null device
};

struct runRequest {
  std::string program = "";  // looked up through PATH unless it holds a slash
  std::vector<std::string> args = {};
  std::optional<std::string> input = std::nullopt;  // standard input; none means the null device
  captureMode capture = captureMode::standardOutput;
};

// Finds `program` as a shell's PATH lookup does: only executable regular
// files count. The error reads `exec: "wg": executable file not found in $PATH`.
Error lookPath(std::string_view program, std::string& found);

// Runs the program to its end. `output` receives what was captured, also
// when the run failed; the error reads "exit status N", "signal: NAME" or
// the start-up error.
Error runProcess(const runRequest& req, std::string& output);

// The lower-case name used in "signal: NAME" ("killed", "terminated").
std::string signalName(int sig);

}  // namespace tarvik
