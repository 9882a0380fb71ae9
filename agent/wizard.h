// The questions that complete the agent's settings on the terminal.
#pragma once

#include <string>
#include <string_view>

#include "agent/config.h"

namespace tarvik {

// One buffered reader of standard input shared by all questions of a run, so
// that lines typed ahead wait for the next question.
struct lineReader {
  int fd = 0;
  std::string buf = "";  // read but not yet handed out
  bool atEnd = false;
};

// Reads up to and including the next line feed, or to the end of input or a
// read error, which are not reported: what came before them is the line.
std::string readLine(lineReader& in);

// `cur` when it is not empty; otherwise writes `prompt` unbuffered to `outFd`
// and returns the trimmed answer.
std::string ask(lineReader& in, int outFd, std::string_view prompt, const std::string& cur);

// Fills the empty fields of `cfg` by asking, in a fixed order.
void wizard(config& cfg, lineReader& in, int outFd);

}  // namespace tarvik
