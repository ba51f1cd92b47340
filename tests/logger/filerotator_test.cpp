/*
 * Tests the log file rotator, which rotates on size or age, and its use as the logger's output.
 * RotatorTest gives each test a temporary directory and a clock it controls through now_, which
 * Make hands to the rotator. Files lists the log directory in sorted order. Rotation renames the
 * base to .1 and shifts older numbers up, keeping at most four numbered files beside the base.
 * Limits are checked before a write, not after it.
 */
#include "logger/filerotator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "support/temp_dir.h"

namespace logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class RotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would make base_ an absolute /logs path outside the temporary directory.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    base_ = dir_ + "/logs/tessellor.log";
  }
  // A rotator whose clock the test moves.
  std::unique_ptr<FileRotator> Make(int64_t max_size, std::chrono::nanoseconds max_age) {
    // The lambda reads now_ on every call, so a test moves time by changing now_ after the rotator
    // is built.
    return std::make_unique<FileRotator>(base_, max_size, max_age, [this] { return now_; });
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(base_).parent_path())) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir tmp_;
  std::string dir_, base_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(RotatorTest, CreatesTheDirectoryAndCountsFromTheFirstWrite) {
  auto r = Make(100, 168h);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/logs").c_str(), &st), 0);
  // The constructor has already created the directory with mode 0755, before any write.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(base_));  // nothing opened yet
  ASSERT_TRUE(r->Write("abc\n").ok());
  // size() counts the bytes in the current file: 4 for abc and its newline.
  EXPECT_EQ(r->size(), 4);
  EXPECT_EQ(test::ReadFile(base_), "abc\n");
}

TEST_F(RotatorTest, SizeLimitIsStrict) {
  auto r = Make(10, 168h);
  ASSERT_TRUE(r->Write("0123456789").ok());  // exactly the limit: no rotation next
  ASSERT_TRUE(r->Write("x").ok());           // 11 bytes now
  EXPECT_EQ(Files(), (std::vector<std::string>{"tessellor.log"}));
  ASSERT_TRUE(r->Write("y").ok());  // rotates first: 11 > 10
  // The rotated file holds all 11 bytes, so the write that crossed the limit was not split.
  EXPECT_EQ(test::ReadFile(base_ + ".1"), "0123456789x");
  EXPECT_EQ(test::ReadFile(base_), "y");
}

TEST_F(RotatorTest, ExistingFileKeepsItsSizeAndAge) {
  fs::create_directories(dir_ + "/logs");
  test::WriteFile(base_, std::string(3000, 'a'));
  // Last modified two days ago: appended to, its size counted.
  timespec times[2] = {{0, UTIME_OMIT}, {Clock::to_time_t(now_ - 48h), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, base_.c_str(), times, 0), 0);
  auto r = Make(10000, 168h);
  ASSERT_TRUE(r->Write("b").ok());
  // The 3000 existing bytes plus one: appending kept the file's old size.
  EXPECT_EQ(r->size(), 3001);
  EXPECT_EQ(Files(), (std::vector<std::string>{"tessellor.log"}));
  // Eight days old at the next start: the first write rotates it.
  timespec old[2] = {{0, UTIME_OMIT}, {Clock::to_time_t(now_ - 192h), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, base_.c_str(), old, 0), 0);
  // 192h is past the 168h limit, so this rotator's first write rotates the old file out before
  // writing.
  auto r2 = Make(10000, 168h);
  ASSERT_TRUE(r2->Write("new\n").ok());
  EXPECT_EQ(test::ReadFile(base_), "new\n");
  EXPECT_EQ(test::ReadFile(base_ + ".1").size(), 3001u);
  // Age counts from the new file's creation, on the injected clock.
  now_ += 167h;
  ASSERT_TRUE(r2->Write("still\n").ok());
  EXPECT_FALSE(fs::exists(base_ + ".2"));
  now_ += 2h;
  ASSERT_TRUE(r2->Write("rotated\n").ok());
  EXPECT_EQ(test::ReadFile(base_), "rotated\n");
  EXPECT_EQ(test::ReadFile(base_ + ".1"), "new\nstill\n");
}

TEST_F(RotatorTest, GapsStayAndTheOldestGoes) {
  fs::create_directories(dir_ + "/logs");
  test::WriteFile(base_, "base");
  test::WriteFile(base_ + ".1", "one");
  test::WriteFile(base_ + ".3", "three");
  // A max size of 0 rotates whenever the current file holds anything, and the existing base
  // already holds four bytes.
  auto r = Make(0, 168h);
  ASSERT_TRUE(r->Write("x").ok());
  // Gaps are not closed: .1 becomes .2 and .3 becomes .4, so .3 is left empty.
  EXPECT_EQ(Files(), (std::vector<std::string>{"tessellor.log", "tessellor.log.1",
                                               "tessellor.log.2", "tessellor.log.4"}));
  EXPECT_EQ(test::ReadFile(base_ + ".1"), "base");
  EXPECT_EQ(test::ReadFile(base_ + ".2"), "one");
  EXPECT_EQ(test::ReadFile(base_ + ".4"), "three");
}

TEST_F(RotatorTest, MaxSizeZeroKeepsTheFiveNewestEntries) {
  auto r = Make(0, 168h);
  // With max size 0, every write after the first rotates. Entries 0 to 3 are pushed past .4 and
  // deleted, so entries 4 to 8 remain.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(r->Write("entry " + std::to_string(i) + "\n").ok());
  EXPECT_EQ(Files().size(), 5u);
  EXPECT_EQ(test::ReadFile(base_), "entry 8\n");
  EXPECT_EQ(test::ReadFile(base_ + ".1"), "entry 7\n");
  EXPECT_EQ(test::ReadFile(base_ + ".4"), "entry 4\n");
}

TEST_F(RotatorTest, FailedRotationFailsThatWriteOnlyAndMovesStay) {
  fs::create_directories(dir_ + "/logs");
  test::WriteFile(base_, "base");
  test::WriteFile(base_ + ".1", "one");
  // A non-empty directory where the oldest file would be deleted: the deletion fails, for
  // root too.
  fs::create_directories(base_ + ".4/in-the-way");
  test::WriteFile(base_ + ".3", "three");
  auto r = Make(0, 168h);
  const auto failed = r->Write("lost\n");
  ASSERT_FALSE(failed.ok());
  // The error names the path that could not be removed.
  EXPECT_NE(failed.error().message().find("tessellor.log.4"), std::string::npos);
  EXPECT_EQ(test::ReadFile(base_), "base");  // nothing moved before the failing step
  fs::remove_all(base_ + ".4");
  // The next write starts over: opens the base file again and rotates it.
  ASSERT_TRUE(r->Write("kept\n").ok());
  EXPECT_EQ(test::ReadFile(base_), "kept\n");
  EXPECT_EQ(test::ReadFile(base_ + ".1"), "base");
  EXPECT_EQ(test::ReadFile(base_ + ".2"), "one");
  // The failed write's text is lost. Once the obstruction is gone, .3 moves to .4 as usual.
  EXPECT_EQ(test::ReadFile(base_ + ".4"), "three");
}

TEST_F(RotatorTest, BaseFileRemovedBehindOurBackIsCreatedAgain) {
  auto r = Make(0, 168h);
  ASSERT_TRUE(r->Write("a").ok());
  fs::remove(base_);
  // The rotation cannot rename the vanished base file: that write fails, the next succeeds.
  EXPECT_FALSE(r->Write("b").ok());
  ASSERT_TRUE(r->Write("c").ok());
  // The retry opens a new base file, so it holds only c.
  EXPECT_EQ(test::ReadFile(base_), "c");
}

TEST_F(RotatorTest, EightThreadsThroughTheLoggerGiveFiveWholeFiles) {
  // Max size 0 with 400 concurrent entries must leave five files, each holding one whole entry.
  // That only holds if writes and rotations are serialised, so no entry is split or mixed with
  // another.
  auto r = std::make_shared<FileRotator>(base_, 0, 168h);
  Init(r, "info");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Infof("thread {} entry {} {}", t, i, std::string(200, 'z'));
    });
  }
  for (auto& th : threads) th.join();
  // Restores the default logger so later tests do not write into this directory.
  InitDefaultLog();
  const auto files = Files();
  ASSERT_EQ(files.size(), 5u);
  for (const auto& f : files) {
    const std::string text = test::ReadFile(dir_ + "/logs/" + f);
    EXPECT_TRUE(text.starts_with("[INFO] ")) << text;
    // Exactly one newline per file: each file holds one entry.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(std::string(200, 'z') + "\n"), std::string::npos) << text;
  }
}

TEST_F(RotatorTest, UnknownLevelsWarnIntoTheFile) {
  // A 1 MiB limit, so no rotation happens while the base is read back.
  auto r = std::make_shared<FileRotator>(base_, 1 << 20, 168h);
  // Warning is not an accepted level name, so Init falls back to warn and writes two warnings to
  // the new output; the info entry is then filtered out.
  Init(r, "Warning");
  Infof("not written at warn");
  InitDefaultLog();
  const std::string text = test::ReadFile(base_);
  EXPECT_NE(text.find("]:  unknown log level: warning, use default level: warn\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("]:  support level is [debug,info,warn]\n"), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos);
  // The file's first line is the fallback warning, written at WARNING level.
  EXPECT_TRUE(text.starts_with("[WARNING] "));
}

}  // namespace
}  // namespace logger
