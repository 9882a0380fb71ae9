#include "common/fdio.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace tarvik {
namespace {

void onSignal(int) {}

// A slow reader and a stream of signals without SA_RESTART make the writes
// come back short or interrupted; the data still arrives whole and in order.
TEST(WriteAll, GoesOnAfterShortAndInterruptedWrites) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<char>(i * 131 % 251);

  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
      if (got.size() % (256 << 10) < sizeof buf)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::atomic<bool> done{false};
  const pthread_t writer = pthread_self();
  std::thread signaller([&] {
    while (!done) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  Error err = writeAll(p[1], data);
  done = true;
  signaller.join();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, FailureCarriesTheReasonAndTheErrno) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Error err = writeAll(p[0], "x");  // the read end
  EXPECT_EQ(err.message(), "write: bad file descriptor");
  EXPECT_EQ(err.code(), EBADF);
  EXPECT_EQ(err.wrap("log: ").code(), EBADF);
  ::close(p[0]);
  ::close(p[1]);

  EXPECT_FALSE(writeAll(-1, ""));  // nothing to write, nothing tried
}

}  // namespace
}  // namespace tarvik
