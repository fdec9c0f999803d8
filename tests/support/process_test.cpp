// The child processes and /proc figures that the other tests build on: a
// fault here would show as a flaky or hung test somewhere else.
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace test_support {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

const std::string kShell = "/bin/sh";

TEST(Child, CollectsMoreOutputThanAPipeHoldsWhileTheTestWaitsForSomethingElse) {
  // 300000 bytes of output before the line the test waits for on the other
  // stream: a child whose output nobody read would block on its first 64 KiB.
  Child child(kShell, {"-c", "head -c 300000 /dev/zero; echo marker >&2; read line; echo \"got $line\""});
  ASSERT_TRUE(child.WaitForOutput("marker", 10s)) << "the child is stuck writing its output";
  child.WriteInput("input\n");
  const Finished end = child.Wait(10s);
  EXPECT_EQ(end.exitCode, 0) << end.Describe();
  EXPECT_EQ(end.out.size(), 300000u + std::string("got input\n").size());
  EXPECT_EQ(end.err, "marker\n");
}

TEST(Child, TellsHowItEnded) {
  const struct {
    const char* script;
    int exitCode;
    int signal;
  } cases[] = {{"exit 0", 0, 0}, {"exit 3", 3, 0}, {"kill -TERM $$", -1, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Finished end = RunProgram(kShell, {"-c", c.script}, {}, 10s);
    EXPECT_FALSE(end.timedOut);
    EXPECT_EQ(end.exitCode, c.exitCode);
    EXPECT_EQ(end.signal, c.signal);
  }
}

TEST(Child, IsKilledWhenItOutlivesItsWaitAndAnswersTheSameAfterwards) {
  Child child(kShell, {"-c", "echo started; exec sleep 60"});
  ASSERT_EQ(child.WaitForLine("started", 10s), "started");
  const auto before = std::chrono::steady_clock::now();
  const Finished end = child.Wait(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s) << "the wait was not bounded";
  EXPECT_TRUE(end.timedOut);
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_EQ(end.out, "started\n");
  EXPECT_EQ(kill(child.Pid(), 0), -1) << "the child still runs";
  const Finished again = child.Wait(10s);
  EXPECT_TRUE(again.timedOut);
  EXPECT_EQ(again.out, end.out);
}

TEST(Child, HandsOutLinesWithAPrefixOnceAndKeepsThemAll) {
  Child child(kShell, {"-c", "printf 'one\\nready 1\\ntwo\\nready 2\\n'; read line || exit 0"});
  EXPECT_EQ(child.WaitForLine("ready", 10s), "ready 1");
  EXPECT_EQ(child.WaitForLine("ready", 10s), "ready 2");
  EXPECT_EQ(child.WaitForLine("one", 200ms), "") << "a line passed over came back";
  EXPECT_THAT(child.Lines(), ElementsAre("one", "ready 1", "two", "ready 2"));
  child.CloseInput();
  EXPECT_EQ(child.WaitForLine("never", 10s), "") << "a child that closed its output still made the wait last";
  EXPECT_EQ(child.Wait(10s).exitCode, 0);
}

TEST(Child, AddsReplacesAndLeavesOutEnvironmentVariables) {
  setenv("SUPPORT_TEST_REPLACED", "old", 1);
  setenv("SUPPORT_TEST_REMOVED", "there", 1);
  setenv("SUPPORT_TEST_KEPT", "kept", 1);
  const Finished end = RunProgram(
      kShell,
      {"-c", "echo \"$SUPPORT_TEST_ADDED|$SUPPORT_TEST_REPLACED|${SUPPORT_TEST_REMOVED-unset}|$SUPPORT_TEST_KEPT\""},
      {"SUPPORT_TEST_ADDED=new", "SUPPORT_TEST_REPLACED=replaced", "SUPPORT_TEST_REMOVED"}, 10s);
  unsetenv("SUPPORT_TEST_REPLACED");
  unsetenv("SUPPORT_TEST_REMOVED");
  unsetenv("SUPPORT_TEST_KEPT");
  EXPECT_EQ(end.out, "new|replaced|unset|kept\n");
}

TEST(Child, GivesRunProgramAnEmptyInput) {
  const Finished end = RunProgram(kShell, {"-c", "cat"}, {}, 10s);
  EXPECT_FALSE(end.timedOut) << "the program waited for input";
  EXPECT_EQ(end.exitCode, 0);
}

TEST(Child, WritingToAChildThatHasGoneRaisesNoSignalAndChangesNoDisposition) {
  Child child(kShell, {"-c", "exit 0"});
  ASSERT_EQ(child.Wait(10s).exitCode, 0);
  child.WriteInput(std::string(100000, 'x'));   // would end this process with SIGPIPE
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE is left pending";
  struct sigaction action {};
  sigaction(SIGPIPE, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_DFL) << "SIGPIPE is no longer fatal for the whole process";
}

TEST(Child, ThatCannotBeStartedThrows) {
  EXPECT_THROW(Child("/nonexistent/program"), std::runtime_error);
}

TEST(RunInChild, ReturnsTheExitStatusOrKillsAChildThatDoesNotEnd) {
  EXPECT_EQ(RunInChild([](void*) { _exit(3); }, nullptr, 10s), 3);
  EXPECT_EQ(RunInChild([](void*) {}, nullptr, 10s), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_EQ(RunInChild(
                [](void* argument) {
                  const int fd = *static_cast<int*>(argument);
                  const pid_t self = getpid();
                  if (write(fd, &self, sizeof self) < 0) _exit(9);
                  for (;;) pause();
                },
                &pipeFds[1], 200ms),
            -1);
  pid_t child = 0;
  ASSERT_EQ(read(pipeFds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_EQ(kill(child, 0), -1) << "the child that did not end still runs";
}

TEST(TempDir, IsPrivateGivesAddressesAndGoesWithEverythingInIt) {
  std::string path;
  {
    const TempDir dir;
    path = dir.Path();
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(dir.Address("x.socket"), "unix:" + path + "/x.socket");
    std::filesystem::create_directories(path + "/a/b");
    std::ofstream(path + "/a/b/file") << "content";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TempDir, LiesWhereTmpdirSaysAndUnderTmpWithoutIt) {
  const TempDir outer;
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before != nullptr ? before : "";
  const struct {
    const char* tmpdir;   // nullptr: unset
    std::string under;
  } cases[] = {{outer.Path().c_str(), outer.Path() + "/"}, {"", "/tmp/"}, {nullptr, "/tmp/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir != nullptr ? c.tmpdir : "unset");
    if (c.tmpdir != nullptr) {
      setenv("TMPDIR", c.tmpdir, 1);
    } else {
      unsetenv("TMPDIR");
    }
    const TempDir dir;
    EXPECT_EQ(dir.Path().compare(0, c.under.size(), c.under), 0) << dir.Path();
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));
  }
  if (before != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(ProcFigures, CountDescriptorsAndThreadsOfThisProcess) {
  const int descriptors = OpenDescriptors(getpid());
  ASSERT_GT(descriptors, 0);
  const int opened = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(OpenDescriptors(getpid()), descriptors + 1);
  close(opened);
  std::atomic<bool> stop{false};
  const auto wait = [&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  };
  // Counted from a first thread on: a sanitizer may start a thread of its
  // own along with the first one.
  std::thread first(wait);
  const int threads = ThreadCount(getpid());
  ASSERT_GT(threads, 1);
  std::thread second(wait);
  EXPECT_EQ(ThreadCount(getpid()), threads + 1);
  stop = true;
  first.join();
  second.join();
  EXPECT_GT(ResidentKib(getpid()), 0);
}

TEST(ProcFigures, TakeProcessorTimeAsTheKernelCountsIt) {
  // Burn at least 200 ms of processor time, then compare with what the
  // kernel tells this process itself.
  rusage usage{};
  const auto used = [&] {
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  volatile unsigned sink = 0;
  while (used() < 200ms) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<unsigned>(i);
  }
  const auto before = used();
  const auto measured = CpuTime(getpid());
  const auto after = used();
  EXPECT_GE(measured, before - 50ms);   // the kernel counts in clock ticks
  EXPECT_LE(measured, after + 50ms);
}

TEST(ProcFigures, ReadAProcessWhoseNameHoldsParenthesesAndSpaces) {
  const TempDir dir;
  const std::string program = dir.Path() + "/a) b (c";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  Child child(program, {"30"});
  EXPECT_GE(CpuTime(child.Pid()).count(), 0);
  EXPECT_EQ(ThreadCount(child.Pid()), 1);
  child.Kill();
}

TEST(ProcFigures, AreNegativeForNoSuchProcess) {
  const pid_t none = (1 << 22) + 1;   // above the largest process id the kernel hands out
  EXPECT_EQ(ResidentKib(none), -1);
  EXPECT_EQ(OpenDescriptors(none), -1);
  EXPECT_EQ(ThreadCount(none), -1);
  EXPECT_LT(CpuTime(none).count(), 0);
}

}  // namespace
}  // namespace test_support
