// Test helper: points the log at a temporary file and hands back its lines
// without the date and time in front.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"

namespace tarvik {

struct logCapture {
  FILE* f = std::tmpfile();
  logCapture() { setLogFd(fileno(f)); }
  ~logCapture() {
    setLogFd(2);
    std::fclose(f);
  }
  // Each line's message: what follows "YYYY/MM/DD HH:MM:SS ".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::rewind(f);
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return out;
  }
};

}  // namespace tarvik
