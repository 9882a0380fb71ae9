/*
 * The parser is checked on fixed strings, and readReply on a local socket pair fed by a second
 * thread. A conn needs only a stream descriptor, so the test sets c.fd itself and never dials.
 */
#include "bench/httpwire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tarvik {
namespace {

TEST(ParseReplyHead, Cases) {
  // headLen counts up to and including the blank line: in the first case 15 + 2 for the status
  // line, 17 for the header and 4 for the closing "\r\n\r\n" make 38.
  const struct {
    std::string in;
    headParse want;
    int status;
    size_t headLen, bodyLen;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", headParse::ok, 200, 38, 3},
      {"HTTP/1.1 503 Service Unavailable\r\ncontent-length:  12 \r\n\r\n", headParse::ok, 503, 58,
       12},
      // A second reply behind the first does not disturb the first's head.
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n", headParse::ok, 404,
       45, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", headParse::incomplete, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", headParse::bad, 0, 0, 0},
      {"HTTP/1.1 20x OK\r\nContent-Length: 3\r\n\r\n", headParse::bad, 0, 0, 0},
      {"SSH-2.0\r\n\r\n", headParse::bad, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\n", headParse::bad, 0, 0, 0},
  };
  for (const auto& c : cases) {
    replyHead h;
    ASSERT_EQ(parseReplyHead(c.in, h), c.want) << c.in;
    // The zeros in the other cases are fillers and are not compared.
    if (c.want != headParse::ok) continue;
    EXPECT_EQ(h.status, c.status) << c.in;
    EXPECT_EQ(h.headLen, c.headLen) << c.in;
    EXPECT_EQ(h.bodyLen, c.bodyLen) << c.in;
  }
}

// Pipelined replies that arrive in pieces, one of them larger than a single
// read, are taken apart in order with their bodies whole.
TEST(ReadReply, PipelinedRepliesSplitAcrossReads) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string big(3 << 20, 'x');
  big[12345] = 'y';
  std::string stream =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n"
      "Content-Length: " +
      std::to_string(big.size()) + "\r\n\r\n" + big +
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  // Writing needs its own thread: the stream of over 3 MiB is more than a socket buffer usually
  // holds, so write would block until someone reads.
  std::thread writer([&] {
    // The first piece of 7001 bytes holds the whole first reply and the start of the second, so
    // leftovers must carry over between calls.
    for (size_t at = 0; at < stream.size(); at += 7001)
      ASSERT_GT(write(fds[1], stream.data() + at, std::min<size_t>(7001, stream.size() - at)), 0);
    close(fds[1]);
  });
  conn c;
  c.fd = fds[0];
  int status = 0;
  std::string body;
  ASSERT_FALSE(readReply(c, status, &body));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "ok");
  ASSERT_FALSE(readReply(c, status, &body));
  EXPECT_EQ(body, big);
  ASSERT_FALSE(readReply(c, status, &body));
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, "");
  // The writer has closed its end and all three replies are taken, so recv returns 0.
  Error err = readReply(c, status, &body);
  EXPECT_EQ(err.message(), "connection closed");
  writer.join();
  hangUp(c);
}

}  // namespace
}  // namespace tarvik
