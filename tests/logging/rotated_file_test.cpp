/*
 * Drives RotatedFile with a manual clock inside a temporary directory and checks the result on
 * disk: file names, contents, the link and what a purge leaves. File names come from local time
 * and file modes depend on the umask, so the fixture fixes both for the process and restores them
 * at the end. Tests prepare older files with Touch, write lines, advance the clock to cross a
 * period, and call WaitPurged before they list the directory.
 */
#include "logging/rotated_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "clock/manual_clock.h"

namespace marrick::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2024-05-01T00:30:45Z, 08:30:45 in the test zone (UTC+8).
const Clock::time_point kT = Clock::time_point(seconds(1714523445));

class RotatedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) old_tz_ = tz;
    // POSIX TZ strings count hours west of Greenwich as positive, so "CST-8" lies eight hours
    // ahead of UTC. The tzset() call makes the C library take up the change.
    setenv("TZ", "CST-8", 1);
    tzset();
    // Fixed so that the modes 0755 and 0644 expected below do not depend on the shell that runs
    // the tests.
    old_umask_ = umask(022);
    char pattern[] = "/tmp/marrick-rotated-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real path only after this call.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    clock_.Set(kT);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    umask(old_umask_);
    if (old_tz_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_tz_.c_str(), 1);
    }
    tzset();
  }

  std::shared_ptr<RotatedFile> Open(RotationOptions options) {
    // The file keeps following clock_, so a later Advance or Set in the test moves its idea of the
    // current period.
    auto file = RotatedFile::New(std::move(options), clock_);
    EXPECT_TRUE(file.has_value()) << file.error().text();
    return file ? *file : nullptr;
  }
  // A file whose modification time is `age` before the clock's now.
  void Touch(const std::string& name, Clock::time_point::duration age,
             std::string_view content = "old\n") {
    std::ofstream(dir_ + "/" + name) << content;
    const auto at = clock_.Now() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
    // utimensat takes the access time first and the modification time second, each split into
    // whole seconds and the nanoseconds left over. Both get the same instant.
    timespec times[2] = {{ns.count() / 1'000'000'000, ns.count() % 1'000'000'000},
                         {ns.count() / 1'000'000'000, ns.count() % 1'000'000'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), times, 0), 0);
  }
  // Lists links by their own name, dangling ones included, and does not descend into
  // subdirectories.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::string old_tz_;
  mode_t old_umask_ = 0;
  testing::ManualClock clock_;
};

// A period is named after its local start. At 60 minutes, 08:30:45 plus 29:14 is 08:59:59 and
// still belongs to 0800, while one second more is 09:00:00 and starts 0900. At 1440 minutes,
// adding 15:30 gives 00:00:45 on the next day, hence 0502. In IST the same instant is 06:00:45, so
// the half-hour offset must count before rounding down.
TEST_F(RotatedFileTest, PeriodNames) {
  struct Case {
    const char* tz;
    int rotation_minutes;
    Clock::time_point::duration after_kt;
    std::string_view suffix;
  } cases[] = {
      {"CST-8", 60, {}, "202405010800"},
      {"CST-8", 60, minutes(29) + seconds(14), "202405010800"},
      {"CST-8", 60, minutes(29) + seconds(15), "202405010900"},
      {"CST-8", 1440, {}, "202405010000"},  // local midnight, not UTC midnight
      {"CST-8", 1440, hours(15) + minutes(30), "202405020000"},
      {"CST-8", 15, minutes(14), "202405010830"},
      {"CST-8", 15, minutes(15), "202405010845"},
      {"CST-8", 0, {}, "202405010830"},
      {"CST-8", -5, {}, "202405010830"},
      {"IST-5:30", 60, {}, "202405010600"},
      {"IST-5:30", 1440, {}, "202405010000"},
      {"UTC0", 1440, {}, "202405010000"},
  };
  for (const Case& c : cases) {
    // Set before PeriodName is asked, since the suffix depends on the zone in force. TearDown
    // restores the original zone after the last case.
    setenv("TZ", c.tz, 1);
    tzset();
    auto file = Open({.link_name = "/l/app.log", .rotation_time = minutes(c.rotation_minutes)});
    EXPECT_EQ(file->PeriodName(kT + c.after_kt), "/l/app.log." + std::string(c.suffix))
        << c.tz << " " << c.rotation_minutes;
  }
}

TEST_F(RotatedFileTest, WritesGoToThePeriodFileBehindTheLink) {
  const std::string link = dir_ + "/logs/sub/app.log";
  auto file = Open({.link_name = link, .rotation_time = minutes(60)});
  EXPECT_FALSE(fs::exists(dir_ + "/logs")) << "nothing is opened before the first write";

  ASSERT_TRUE(file->WriteLine("a\n"));
  ASSERT_TRUE(file->WriteLine("b\n"));
  // Moves from 08:30:45 to 09:30:45, so the next write must open the 0900 file and repoint the
  // link.
  clock_.Advance(hours(1));
  ASSERT_TRUE(file->WriteLine("c\n"));

  EXPECT_EQ(Read("logs/sub/app.log.202405010800"), "a\nb\n");
  EXPECT_EQ(Read("logs/sub/app.log.202405010900"), "c\n");
  EXPECT_TRUE(fs::is_symlink(link));
  // The target is a bare file name, resolved relative to the link's own directory, so the link
  // keeps working if the whole directory is moved.
  EXPECT_EQ(fs::read_symlink(link), "app.log.202405010900");
  EXPECT_EQ(Read("logs/sub/app.log"), "c\n");
  EXPECT_EQ(file->CurrentFile(), link + ".202405010900");

  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/logs/sub").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The expected values hold under
  // the umask of 022 from SetUp.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((link + ".202405010800").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RotatedFileTest, ExistingPeriodFileIsAppendedAndRegularLinkReplaced) {
  std::ofstream(dir_ + "/app.log") << "a regular file from before\n";
  // The name is the period that kT falls into, so the first write finds its file already there and
  // must not truncate it.
  std::ofstream(dir_ + "/app.log.202405010800") << "earlier run\n";
  auto file = Open({.link_name = dir_ + "/app.log", .rotation_time = minutes(60)});
  ASSERT_TRUE(file->WriteLine("now\n"));
  EXPECT_EQ(Read("app.log.202405010800"), "earlier run\nnow\n");
  EXPECT_TRUE(fs::is_symlink(dir_ + "/app.log"));
}

TEST_F(RotatedFileTest, SizeStartsGenerationsSkippingExistingNames) {
  const std::string period = "app.log.202405010800";
  std::ofstream(dir_ + "/" + period + ".2") << "someone else's\n";
  auto file =
      Open({.link_name = dir_ + "/app.log", .rotation_time = minutes(60), .rotation_size = 10});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(file->WriteLine("12345\n"));

  EXPECT_EQ(Read(period), "12345\n12345\n");
  EXPECT_EQ(Read(period + ".1"), "12345\n12345\n");
  EXPECT_EQ(Read(period + ".2"), "someone else's\n");
  EXPECT_EQ(Read(period + ".3"), "12345\n");
  EXPECT_EQ(fs::read_symlink(dir_ + "/app.log"), period + ".3");

  // A new period starts with its plain name again; the generation number 3 is not carried over.
  clock_.Advance(hours(1));
  ASSERT_TRUE(file->WriteLine("next hour\n"));
  EXPECT_EQ(Read("app.log.202405010900"), "next hour\n");
}

TEST_F(RotatedFileTest, PurgeByCountKeepsTheLastNamesAndTheCurrentFile) {
  const std::string period = "app.log.202405010800";
  Touch("app.log.202405010600", hours(2));
  Touch(period, hours(1), "full file\n");
  // Ten bytes each, above the rotation_size of 5, and together with the plain period file they
  // occupy every name up to .9.
  for (int g = 1; g <= 9; ++g) Touch(period + "." + std::to_string(g), hours(1), "full file\n");
  // This name, the _symlink one, the other prefix and the alias below must survive although they
  // are old or match in part: they neither count towards the ten nor get deleted.
  Touch("app.log.old_lock", hours(100));
  Touch("app.log.x_symlink", hours(100));
  Touch("other.log.202405010600", hours(100));
  // Its target is purged during the test, so the alias ends up dangling and must still be listed.
  fs::create_symlink("app.log.202405010600", dir_ + "/app.log.alias");

  // Ten files kept: whenever the purge after the first switch runs, it leaves generations
  // 1 to 9 in place, so the second switch goes on to generation 10 (a purged lower number
  // would be taken again, as the next one that does not exist).
  auto file = Open({.link_name = dir_ + "/app.log",
                    .rotation_time = minutes(60),
                    .rotation_size = 5,
                    .rotation_count = 10});
  // The first write after opening appends to the plain period file although that is already over
  // the limit; only the second write switches to a new generation.
  ASSERT_TRUE(file->WriteLine("appended to the full period file\n"));
  ASSERT_TRUE(file->WriteLine("goes to generation 10\n"));
  // The purge may still be running when WriteLine returns, so the directory is compared only after
  // this wait.
  file->WaitPurged();

  // Generation 10 is the newest; plain byte order would put it before 2 and delete it.
  EXPECT_EQ(file->CurrentFile(), dir_ + "/" + period + ".10");
  // Twelve log files existed in total: the 0600 one, the plain period file and generations 1 to
  // 10. Keeping ten removes the first two, the oldest by name order.
  std::set<std::string> kept = {"app.log", "app.log.old_lock", "app.log.x_symlink",
                                "other.log.202405010600", "app.log.alias"};
  for (int g = 1; g <= 10; ++g) kept.insert(period + "." + std::to_string(g));
  EXPECT_EQ(Names(), kept);
  EXPECT_EQ(Read(period + ".10"), "goes to generation 10\n");
}

// With a limit of 60 minutes, the file modified 61 minutes ago goes and the one modified 59
// minutes ago stays.
TEST_F(RotatedFileTest, PurgeByAge) {
  Touch("app.log.202405010600", minutes(61));
  Touch("app.log.202405010700", minutes(59));
  // Far older than the limit, but the _symlink ending exempts it from the purge.
  Touch("app.log.202405010500_symlink", hours(100));
  auto file =
      Open({.link_name = dir_ + "/app.log", .rotation_time = minutes(60), .max_age = minutes(60)});
  ASSERT_TRUE(file->WriteLine("x\n"));
  file->WaitPurged();
  EXPECT_EQ(Names(),
            (std::set<std::string>{"app.log", "app.log.202405010700", "app.log.202405010800",
                                   "app.log.202405010500_symlink"}));
}

// The two files lie one minute to either side of the seven-day limit, so a default that is off by
// more than that fails here.
TEST_F(RotatedFileTest, NeitherAgeNorCountMeansSevenDays) {
  Touch("app.log.202404230800", hours(24 * 7) + minutes(1));
  Touch("app.log.202404240800", hours(24 * 7) - minutes(1));
  auto file = Open({.link_name = dir_ + "/app.log", .rotation_time = minutes(60)});
  ASSERT_TRUE(file->WriteLine("x\n"));
  file->WaitPurged();
  EXPECT_EQ(Names(),
            (std::set<std::string>{"app.log", "app.log.202404240800", "app.log.202405010800"}));
}

TEST_F(RotatedFileTest, RefusedOptions) {
  auto both = RotatedFile::New(
      {.link_name = dir_ + "/app.log", .max_age = minutes(60), .rotation_count = 5}, clock_);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().text(), "options MaxAge and RotationCount cannot be both set");
  EXPECT_FALSE(RotatedFile::New({.link_name = ""}, clock_).has_value());
}

TEST_F(RotatedFileTest, UnwritableDirectoryLosesTheLineAndCarriesOn) {
  // A regular file where a directory is needed makes creation fail for root too, which a directory
  // without write permission would not.
  std::ofstream(dir_ + "/plain") << "a file, not a directory\n";
  auto file = Open({.link_name = dir_ + "/plain/logs/app.log", .rotation_time = minutes(60)});
  auto status = file->WriteLine("lost\n");
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().text(),
              StartsWith("failed to create directory " + dir_ + "/plain/logs: "));

  ::testing::internal::CaptureStderr();
  // Write returns nothing to its caller, so the error that WriteLine hands back goes to stderr
  // here instead.
  file->Write("lost too\n");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              StartsWith("Failed to write to log, failed to create directory "));

  // The directory becomes usable: the next write succeeds.
  fs::remove(dir_ + "/plain");
  // The same object is used on purpose: an earlier failure must not stick, and the directories are
  // tried again on the next write.
  ASSERT_TRUE(file->WriteLine("kept\n"));
  EXPECT_EQ(Read("plain/logs/app.log.202405010800"), "kept\n");
}

}  // namespace
}  // namespace marrick::logging
