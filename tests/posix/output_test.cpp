#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>

#include "support/child_process.h"

namespace posix {
namespace {

// All the pipe holds, without waiting for more.
std::string drain(const test_support::Pipe& pipe) {
  ::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe.read.get(), chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

std::string lines(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "12345\n";
  return text;
}

// A reader that never reads, and a stop requested: what fits goes, and it is
// whole lines, so that the reader never sees half a record.
TEST(Output, AStoppedWriteLeavesWholeRecordsOnAPipe) {
  test_support::Pipe pipe;
  std::atomic<bool> stop{true};
  auto out = Output::adopt(pipe.write.get(), "the pipe", StopSource{-1, &stop});
  const auto text = lines(50'000);  // far more than a pipe holds
  EXPECT_EQ(out.write(text), Output::Status::stopped);
  const auto taken = drain(pipe);
  ASSERT_GT(taken.size(), 0u);
  EXPECT_LT(taken.size(), text.size());
  EXPECT_EQ(taken.size() % 6, 0u);
  EXPECT_EQ(taken, text.substr(0, taken.size()));
  EXPECT_EQ(out.written(), taken.size());
}

TEST(Output, AReaderThatWentAwayIsAStatusOrAnErrorAsAsked) {
  std::signal(SIGPIPE, SIG_IGN);  // as the programs do
  test_support::Pipe pipe;
  auto out = Output::adopt(pipe.write.get(), "the pipe", {});
  pipe.read.reset();
  EXPECT_EQ(out.write("1\n"), Output::Status::reader_gone);
  EXPECT_TRUE(out.reader_gone());
  try {
    out.write_all_or_throw("2\n");
    FAIL() << "no error";
  } catch (const OutputError& e) {
    EXPECT_STREQ(e.what(), "cannot write the pipe: Broken pipe");
  }
}

}  // namespace
}  // namespace posix
