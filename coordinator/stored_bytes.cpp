/*
 * Holds write-once bytes in a memory file or, failing that, in the heap, and reads ranges back
 * from either. Two process-wide atomic counters go with it: the open memory files, which the
 * constructor checks against their share, and the superseded bytes, which callers add and take
 * back themselves.
 */
#include "coordinator/stored_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "coordinator/process_limits.h"

namespace tarvik {

namespace {

std::atomic<size_t> filesOpen{0};
std::atomic<size_t> supersededBytes{0};

}  // namespace

storedBytes::storedBytes(std::string bytes, bool inFile) : size(bytes.size()) {
  // Written, never mapped: mapping fresh pages costs far more than the write.
  int file = inFile && !bytes.empty() && filesOpen < descriptorSharesNow().memoryFiles
                 ? memfd_create("tarvik-entries", MFD_CLOEXEC)
                 : -1;
  size_t done = 0;
  while (file >= 0 && done < bytes.size()) {
    ssize_t n = pwrite(file, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n > 0) {
      done += size_t(n);
    } else if (n == 0 || errno != EINTR) {
      close(file);  // the bytes are still here: they go to the heap
      file = -1;
    }
  }
  if (file >= 0) {
    fd = file;
    // Counted only once fully written, so each file the destructor closes was counted exactly
    // once.
    filesOpen++;
  } else {
    heap = std::move(bytes);
  }
}

storedBytes::~storedBytes() {
  if (fd >= 0) {
    close(fd);
    filesOpen--;
  }
}

// Needs begin <= end <= b.size; what out already holds is kept.
void appendBytes(const storedBytes& b, size_t begin, size_t end, std::string& out) {
  if (b.fd < 0) {
    out.append(b.heap, begin, end - begin);
    return;
  }
  size_t at = out.size();
  out.resize(at + end - begin);
  while (begin < end) {
    // pread takes its own offset and moves no shared file position, so several threads can read
    // one block at once.
    ssize_t n = pread(b.fd, out.data() + at, end - begin, off_t(begin));
    if (n > 0) {
      at += size_t(n);
      begin += size_t(n);
    } else if (n == 0 || errno != EINTR) {
      break;  // a memory file does not come up short
    }
  }
}

size_t blockFilesOpen() {
  return filesOpen;
}

size_t supersededBlockBytes() {
  return supersededBytes;
}

void countSuperseded(size_t bytes) {
  supersededBytes += bytes;
}

// Must get the same number that was counted, since the unsigned total would wrap below zero.
void uncountSuperseded(size_t bytes) {
  supersededBytes -= bytes;
}

}  // namespace tarvik
