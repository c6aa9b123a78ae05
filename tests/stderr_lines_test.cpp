// The lines for stderr (host/stderr_lines.h): whoever says them never waits
// on the stream, a stream that is read gets every line in order, and the
// page's lines are capped. The stream here is a pipe, as a game manager's is.

#include "host/stderr_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quenwick::host {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Generous: only a wait on the stream comes near it.
constexpr auto kAtOnce = 2s;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    CloseReadEnd();
    if (write_end >= 0) ::close(write_end);
  }
  void CloseReadEnd() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  // Fills the pipe to the brim, so that the next write waits for a reader.
  // Returns the bytes written.
  std::size_t Fill() const {
    const int flags = ::fcntl(write_end, F_GETFL);
    ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '#');
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = ::write(write_end, block.data(), block.size());
      if (n > 0) {
        total += std::size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // A single byte may still fit where a block did not.
    while (::write(write_end, "#", 1) == 1) ++total;
    ::fcntl(write_end, F_SETFL, flags);
    return total;
  }
  // Everything in the pipe until every writer has closed it.
  std::string ReadAll() const {
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_end, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        return text;
      }
    }
  }
};

// A sink writing to `fd` as the process's writer writes to stderr.
LineWriter::Sink WriteTo(int fd) {
  return [fd](std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n > 0) {
        text.remove_prefix(std::size_t(n));
      } else if (n < 0 && errno != EINTR) {
        return false;
      }
    }
    return true;
  };
}

std::string Numbered(int i) { return "line " + std::to_string(i); }

TEST(StderrLines, APipeThatIsReadGetsEveryLineInTheOrderSaid) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  std::string expected;
  {
    LineWriter writer(WriteTo(pipe.write_end));
    for (int i = 0; i < 40; ++i) {
      writer.Say(Numbered(i));
      expected += Numbered(i) + "\n";
    }
    // Read only now: the pipe holds them all (40 short lines).
    EXPECT_TRUE(writer.Flush(30s, 30s));
    EXPECT_EQ(writer.dropped(), 0u);
  }
  ::close(pipe.write_end);
  pipe.write_end = -1;
  EXPECT_EQ(pipe.ReadAll(), expected);
}

TEST(StderrLines, APipeNobodyReadsHoldsUpNoSayerAndTheFlushGivesUpOnTheWriteThatWaits) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  const std::size_t filler = pipe.Fill();
  ASSERT_GT(filler, 0u);
  constexpr int kLines = 1000;
  constexpr std::size_t kWaiting = 8;
  std::string all;
  std::size_t dropped = 0;
  {
    LineWriter writer(WriteTo(pipe.write_end), kWaiting);
    const auto started = SteadyClock::now();
    for (int i = 0; i < kLines; ++i) writer.Say(Numbered(i));
    EXPECT_LT(SteadyClock::now() - started, kAtOnce) << "Say waited on the stream";

    // The write that waits is taken for stuck, long before the flush's end.
    const auto flush_started = SteadyClock::now();
    EXPECT_FALSE(writer.Flush(100ms, 30s)) << "written to a pipe nobody reads";
    EXPECT_LT(SteadyClock::now() - flush_started, kAtOnce);
    dropped = writer.dropped();
    // The queue's 8 and the one in the write that waits are all it took.
    EXPECT_GE(dropped, std::size_t(kLines) - kWaiting - 1);

    // A reader comes after all: what was taken comes out.
    std::thread reader([&] { all = pipe.ReadAll(); });
    EXPECT_TRUE(writer.Flush(30s, 30s));
    ::close(pipe.write_end);  // the writer is idle: the reader sees the end
    pipe.write_end = -1;
    reader.join();
  }
  ASSERT_GE(all.size(), filler);
  const std::string written = all.substr(filler);
  // Each line whole, in the order said, the first ones first.
  std::vector<int> numbers;
  for (std::size_t at = 0; at < written.size();) {
    const std::size_t end = written.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line cut short: " << written;
    const std::string line = written.substr(at, end - at);
    ASSERT_EQ(line.rfind("line ", 0), 0u) << line;
    numbers.push_back(std::stoi(line.substr(5)));
    at = end + 1;
  }
  EXPECT_EQ(numbers.size(), std::size_t(kLines) - dropped);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i < kWaiting) {
      EXPECT_EQ(numbers[i], int(i)) << written;
    }
    if (i > 0) {
      EXPECT_GT(numbers[i], numbers[i - 1]) << written;
    }
  }
}

TEST(StderrLines, AStreamThatIsGoneIsGivenUpAndHoldsUpNothing) {
  std::atomic<int> tries{0};
  LineWriter writer([&](std::string_view) {
    ++tries;
    return false;
  });
  for (int i = 0; i < 10; ++i) writer.Say(Numbered(i));
  EXPECT_TRUE(writer.Flush(30s, 30s));
  EXPECT_EQ(tries.load(), 1) << "a stream that failed was tried again";
}

TEST(StderrLines, AFlushWaitsForAStreamThatTakesItsLinesSlowlyAsLongAsEachWriteReturns) {
  // Each write returns well within the bound for a stuck one, all of them
  // together not: a busy machine, not a pipe nobody reads.
  constexpr int kLines = 10;
  std::atomic<int> written{0};
  LineWriter writer([&](std::string_view) {
    std::this_thread::sleep_for(300ms);
    ++written;
    return true;
  });
  for (int i = 0; i < kLines; ++i) writer.Say(Numbered(i));
  EXPECT_TRUE(writer.Flush(2s, 60s));
  EXPECT_EQ(written.load(), kLines);
}

TEST(StderrLines, AFlushWithNothingSaidReturnsAtOnce) {
  LineWriter writer([](std::string_view) { return true; });
  const auto started = SteadyClock::now();
  EXPECT_TRUE(writer.Flush(10s, 10s));
  EXPECT_LT(SteadyClock::now() - started, kAtOnce);
}

TEST(StderrLines, ThePagesLinesAreCappedWithOneLineSayingMoreWereDropped) {
  LineCap cap(3, "more dropped");
  // A copy is the same cap: the sweep's callback is copied as it is handed on.
  LineCap copy = cap;
  std::vector<std::string> said;
  for (int i = 0; i < 10; ++i) {
    if (auto line = (i % 2 == 0 ? cap : copy).Next(Numbered(i))) said.push_back(*line);
  }
  EXPECT_EQ(said, (std::vector<std::string>{"line 0", "line 1", "line 2", "more dropped"}));
}

// The process's own writer, on a process's real stderr: a child of the
// test's with its fd 2 a pipe, so that the test's own stderr stays as it is.
// Returns how the child ended (waitpid's status), or -1 when it overstayed.
int InAChildWithStderr(int fd, void (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, STDERR_FILENO);
    body();
    ::_exit(0);
  }
  const auto deadline = SteadyClock::now() + 30s;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (SteadyClock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

TEST(StderrLines, TheProcesssStderrNeitherBlocksOnAFullPipeNorEndsTheProcessWhenItsReaderIsGone) {
  struct Row {
    const char* name;
    bool reader_gone;  // else full, and never read
  };
  for (const Row& row : {Row{"a full pipe nobody reads", false}, Row{"a reader gone", true}}) {
    SCOPED_TRACE(row.name);
    Pipe pipe;
    ASSERT_GE(pipe.read_end, 0);
    if (row.reader_gone) {
      pipe.CloseReadEnd();
    } else {
      pipe.Fill();
    }
    const auto started = SteadyClock::now();
    const int status = InAChildWithStderr(pipe.write_end, [] {
      for (int i = 0; i < 200; ++i) SayOnStderr(Numbered(i));
      FlushStderr();
      // As the launcher ends: at once, whatever its writer's thread does.
      ::_exit(7);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7)
        << "the child ended with status " << status << " (SIGPIPE is " << SIGPIPE << ")";
    EXPECT_LT(SteadyClock::now() - started, 10s);
  }
}

TEST(StderrLines, TheProcesssStderrGetsItsLinesBeforeTheEndWhenItIsRead) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  const int status = InAChildWithStderr(pipe.write_end, [] {
    for (int i = 0; i < 20; ++i) SayOnStderr(Numbered(i));
    FlushStderr();
    ::_exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(pipe.write_end);
  pipe.write_end = -1;
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += Numbered(i) + "\n";
  EXPECT_EQ(pipe.ReadAll(), expected);
}

}  // namespace
}  // namespace quenwick::host
