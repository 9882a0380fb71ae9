// Bytes written once and sent many times, and what they cost the process:
// the descriptors of their memory files, and the bytes that only replies
// still being written keep alive. The entry table's blocks (table.h) and
// their gzip pieces (block_gzip.h) are both kept this way.
#pragma once

#include <cstddef>
#include <string>

namespace tarvik {

// Bytes written once. In a memory file, replies hand them to the kernel by
// reference (sendfile) instead of copying them into every socket; in the
// heap, writing them costs only a copy.
struct storedBytes {
  size_t size = 0;
  int fd = -1;       // the memory file, or -1 when the bytes are in heap
  std::string heap;  // the bytes, when fd is -1

  // The bytes, in a memory file when inFile and one can be made (out of
  // descriptors they stay in the heap: slower to send, never wrong).
  // Memory files take at most their share of the process's descriptors (a
  // quarter, process_limits.h), so that replies holding old versions of
  // blocks can never leave the server without descriptors for new
  // connections.
  storedBytes(std::string bytes, bool inFile);
  storedBytes(const storedBytes&) = delete;
  storedBytes& operator=(const storedBytes&) = delete;
  ~storedBytes();
};

// Appends bytes [begin, end) of b to out.
void appendBytes(const storedBytes& b, size_t begin, size_t end, std::string& out);

// Memory files of stored bytes open now, in the whole process.
size_t blockFilesOpen();

// Bytes of blocks that no table holds any more, and of their gzip pieces,
// kept alive by replies still being written, in the whole process: the
// server's reply budget (snapshot.h). countSuperseded adds to it, and
// uncountSuperseded takes back, what one holder counted.
size_t supersededBlockBytes();
void countSuperseded(size_t bytes);
void uncountSuperseded(size_t bytes);

}  // namespace tarvik
