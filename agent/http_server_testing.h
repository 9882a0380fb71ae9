// A tiny HTTP/1.1 server on 127.0.0.1 for the client, sync loop and program
// tests: it answers each request with a reply chosen by the test and records
// what it received. One connection at a time, each closed after its reply.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvik::testing {

struct fakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string head;    // the request line and headers, raw
  std::string body;
};

// Sent with a Content-Length, unless `headers` name a Transfer-Encoding:
// then `body` goes as it stands, framed by the test.
struct fakeReply {
  std::string status = "200 OK";  // code and reason phrase, sent as they are
  std::string body;
  std::string headers = "Content-Type: application/json\r\n";
};

struct fakeServer {
  explicit fakeServer(std::function<fakeReply(const fakeRequest&)> handler);
  ~fakeServer();
  fakeServer(const fakeServer&) = delete;
  fakeServer& operator=(const fakeServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<fakeRequest> requests();

  int port = 0;

 private:
  void serve();
  void handle(int fd);

  int listenFd_ = -1;
  std::function<fakeReply(const fakeRequest&)> handler_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<fakeRequest> requests_;
  std::thread thread_;
};

// A reply of status 200 with a snapshot body for `epoch` and `peers` peers.
fakeReply snapshotReply(long epoch, int peers);

// `text` repeated `times` times, as one gzip stream: one copy compressed,
// its bytes repeated, so that a gigabyte of text is never held nor read.
std::string gzipped(std::string_view text, size_t times = 1);

// `body` in the chunked transfer coding, in chunks of `chunk` bytes.
std::string chunked(std::string_view body, size_t chunk);

// A port on 127.0.0.1 that nothing listens on.
int closedPort();

}  // namespace tarvik::testing
