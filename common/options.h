// The command-line option parser shared by both programs. A program declares
// its options in one table whose targets hold the defaults on entry:
//
//   std::string listen = ":7777";
//   const option options[] = {
//       {"listen", "HTTP listen address", &listen},
//   };
//   parseOptionsOrExit(argc, argv, options);
//
// A boolean option takes no value of its own: "-x" alone sets it, and only
// "-x=false" (or 0, f, F, FALSE, False) clears it, as the next argument is
// never its value. Its usage entry shows no value kind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvik {

struct option {
  std::string_view name;
  std::string_view help;
  std::variant<std::string*, int64_t*, bool*> target;  // holds the default on entry
};

struct parseOutcome {
  int exitStatus = -1;            // -1: go on; otherwise end the process with it
  std::string errorOutput;        // what goes to standard error (message and usage)
  std::vector<std::string> rest;  // arguments after the options
};

// Parses `args` (without the program name) into the options' targets.
parseOutcome parseOptions(std::string_view program, const std::vector<std::string>& args,
                          std::span<const option> options);

// The usage text: "Usage of PROGRAM:\n" and one entry per option by name.
std::string usageText(std::string_view program, std::span<const option> options);

// Runs parseOptions on argv, writes its output to standard error and exits
// when it says so. Returns the arguments after the options.
std::vector<std::string> parseOptionsOrExit(int argc, char** argv, std::span<const option> options);

}  // namespace tarvik
