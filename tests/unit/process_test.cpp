// The tools a program runs end with it, however it ends: a program is played here by a forked
// copy of this test that runs a tool from a thread of its own (as a request does) and is then
// killed outright. This test makes itself the subreaper of what is orphaned below it, so it can
// see whether the tool still runs and reap it either way.
#include "app/util/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/test_app.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for `pid`, a child of this process, to end; gives its status, or nothing after `limit`.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(ProcessRunner, ToolsDieWithAProgramThatIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testing::TempDir dir;
  const fs::path pid_file = dir.path() / "tool.pid";
  // The program also holds a descriptor without close-on-exec, as libraries' sockets may be.
  const int leaky = ::open(dir.file("held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leaky, 0);

  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    std::thread request([&] {
      ProcessSpec job;
      // The tool says who it is and which descriptors it holds, then works for a long while.
      job.argv = {"sh", "-c", "ls /proc/$$/fd > \"$1.tmp\"; echo $$ >> \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 60",
                  "tool", pid_file.string()};
      run_process(job);
    });
    request.join();
    ::_exit(0);
  }
  ::close(leaky);

  std::string listing;
  for (int i = 0; i < 1000 && listing.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    listing = testing::read_bytes(pid_file);
  }
  ASSERT_FALSE(listing.empty()) << "the tool never started";
  const std::size_t last_line = listing.rfind('\n', listing.size() - 2) + 1;
  const pid_t tool = std::stoi(listing.substr(last_line));
  const std::string descriptors = "\n" + listing.substr(0, last_line);
  EXPECT_NE(descriptors.find("\n2\n"), std::string::npos) << descriptors;
  EXPECT_EQ(descriptors.find("\n" + std::to_string(leaky) + "\n"), std::string::npos) << descriptors;

  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_TRUE(reap_within(program, 5s));
  const auto ended = reap_within(tool, 5s);
  if (!ended) {
    ::kill(tool, SIGKILL);
    reap_within(tool, 5s);
  }
  ASSERT_TRUE(ended) << "the tool outlived the program that started it";
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
}

// A tool that would write past its bound is stopped there: the file holds the bound, and the
// result says the tool did not end well.
TEST(ProcessRunner, AFileBoundStopsATool) {
  testing::TempDir dir;
  const std::string out = dir.file("out.bin");
  ProcessSpec job;
  job.argv = {"dd", "if=/dev/zero", "of=" + out, "bs=1000", "count=50"};
  job.max_file_bytes = 4096;
  const ProcessResult bounded = run_process(job);
  EXPECT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.signal, SIGXFSZ);
  EXPECT_EQ(fs::file_size(out), 4096u);

  job.max_file_bytes = 0;
  const ProcessResult free = run_process(job);
  EXPECT_TRUE(free.ok()) << free.describe("dd");
  EXPECT_EQ(fs::file_size(out), 50'000u);
}

}  // namespace
}  // namespace fenra
