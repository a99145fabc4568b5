// The search/replace patch: counting and replacing, the backup, what is written when, the
// failures, and that concurrent patches of one file lose nothing.
#include "kivo/patch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace kivo {
namespace {

using testing::read_file;
using testing::TempDir;

// One patch with a lock table of its own.
Result<PatchOutcome, IoError> patch(std::string_view target, std::string_view search,
                                    std::string_view replacement) {
  PatchLocks locks;
  return apply_search_replace(locks, target, search, replacement);
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.insert(e.path().string() + "=" + (e.is_regular_file() ? read_file(e.path()) : ""));
  return out;
}

TEST(Patch, CountsNonOverlappingLeftmostAndInsertsOncePerOccurrence) {
  struct Case {
    std::string text, search, replacement, want;
    uint64_t count;
  };
  const std::vector<Case> cases = {
      {"aaaa", "aa", "b", "bb", 2},
      {"aaa", "aa", "b", "ba", 1},
      {"aXa", "a", "aa", "aaXaa", 2},
      {"one two one", "one", "", " two ", 2},
      {"caf\u00E9 caf\u00E9", "\u00E9", "e", "cafe cafe", 2},
      {"line1\r\nline2\r\n", "1\r\nline", "1\nLINE", "line1\nLINE2\r\n", 1},
      {"abababab", "abab", "x", "xx", 2},
  };
  for (const auto& c : cases) {
    TempDir t;
    const auto target = t.write("f.txt", c.text);
    auto outcome = patch(target, c.search, c.replacement);
    ASSERT_TRUE(outcome.ok()) << c.text;
    EXPECT_EQ(outcome->replacements, c.count) << c.text;
    EXPECT_EQ(outcome->target_file, target);
    EXPECT_EQ(outcome->backup_file, target + ".sorvadel.bak");
    EXPECT_EQ(read_file(target), c.want) << c.text;
    EXPECT_EQ(read_file(target + ".sorvadel.bak"), c.text) << c.text;
  }
}

TEST(Patch, SearchMissWritesNothingAndKeepsAnEarlierBackup) {
  TempDir t;
  const auto target = t.write("App.java", "line\r\nnext\r\n");
  t.write("App.java.sorvadel.bak", "older backup");
  const auto before = listing(t.path());
  // A line feed does not match where the file has a carriage return and a line feed.
  for (const char* search : {"line\nnext", "absent", "LINE"}) {
    auto outcome = patch(target, search, "x");
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, (PatchOutcome{target, "", 0})) << search;
  }
  EXPECT_EQ(listing(t.path()), before);
}

TEST(Patch, TwoPatchesLeaveTheTextFromJustBeforeTheSecondInTheBackup) {
  TempDir t;
  const auto target = t.write("A.java", "v1");
  ASSERT_TRUE(patch(target, "v1", "v2").ok());
  ASSERT_TRUE(patch(target, "v2", "v3").ok());
  EXPECT_EQ(read_file(target), "v3");
  EXPECT_EQ(read_file(target + ".sorvadel.bak"), "v2");
}

TEST(Patch, BackupPathKeepsTheDirectoryPartAsWritten) {
  TempDir t;
  t.write("src/App.java", "old");
  t.write("App.java", "old");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  struct Case {
    std::string target, backup;
  };
  const std::vector<Case> cases = {{"App.java", "App.java.sorvadel.bak"},
                                   {"src/App.java", "src/App.java.sorvadel.bak"},
                                   {"./src//App.java", "./src/App.java.sorvadel.bak"},
                                   {"src/./App.java", "src/App.java.sorvadel.bak"}};
  std::vector<PatchOutcome> got;
  for (const auto& c : cases) {
    auto outcome = patch(c.target, "o", "o");
    got.push_back(outcome.ok() ? *outcome : PatchOutcome{});
  }
  std::filesystem::current_path(cwd);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], (PatchOutcome{cases[i].target, cases[i].backup, 1}));
    EXPECT_EQ(read_file(t.sub(cases[i].backup)), "old");
  }
  EXPECT_EQ(backup_path_for("/abs/dir/X.java"), "/abs/dir/X.java.sorvadel.bak");
  EXPECT_EQ(backup_path_for("/X.java"), "/X.java.sorvadel.bak");
  EXPECT_EQ(backup_path_for("dir/\xFF.java"), "dir/unknown_file.sorvadel.bak");
  EXPECT_EQ(backup_path_for("dir/.."), "dir/unknown_file.sorvadel.bak");
}

TEST(Patch, TargetsThatCannotBeReadFailAndWriteNothing) {
  TempDir t;
  t.write("bad.java", "ok \xFF\xFE");
  t.mkdir("dir.java");
  ASSERT_EQ(::mkfifo(t.sub("pipe.java").c_str(), 0644), 0);
  const auto before = listing(t.path());
  struct Case {
    std::string target, error;
  };
  const std::vector<Case> cases = {
      {t.sub("missing.java"), "No such file or directory (os error 2)"},
      {t.sub("dir.java"), "Is a directory (os error 21)"},
      {t.sub("bad.java"), "stream did not contain valid UTF-8"},
      {t.sub("missing/dir/x.java"), "No such file or directory (os error 2)"},
      // Not the shorter path a NUL would cut it to.
      {t.sub("bad.java") + std::string("\0x", 2), "path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto outcome = patch(c.target, "ok", "x");
    ASSERT_FALSE(outcome.ok()) << c.target;
    EXPECT_EQ(outcome.error().display(), c.error) << c.target;
  }
  // A pipe without a writer reads as empty instead of hanging the request.
  auto pipe = patch(t.sub("pipe.java"), "ok", "x");
  ASSERT_TRUE(pipe.ok());
  EXPECT_EQ(pipe->replacements, 0u);
  EXPECT_EQ(listing(t.path()), before);
}

TEST(Patch, BackupThatCannotBeWrittenLeavesTheTargetUntouched) {
  TempDir t;
  const auto target = t.write("A.java", "old text");
  t.mkdir("A.java.sorvadel.bak");
  auto outcome = patch(target, "old", "new");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().display(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(target), "old text");
}

// A device has no size to stop at: it is read up to a bound and refused, not read until the
// process runs out of memory.
TEST(Patch, TargetWithoutASizeIsReadOnlyUpToABound) {
  auto outcome = patch("/dev/zero", "a", "b");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().display(), "File too large (os error 27)");
}

// The rename would go through a file's missing write permission; the patch must fail as a
// write would, after the backup, with the target unchanged.
TEST(Patch, TargetWeMayNotWriteFailsAndKeepsItsText) {
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0777), 0);
  const auto target = t.write("A.java", "old text");
  ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root may write anything; become an ordinary user first.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto outcome = patch(target, "old", "new");
    if (outcome.ok()) ::_exit(1);
    ::_exit(outcome.error().display() == "Permission denied (os error 13)" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(target), "old text");
  EXPECT_EQ(read_file(t.sub("A.java.sorvadel.bak")), "old text");
}

TEST(Patch, ReplacementKeepsPermissionsLinksAndLeavesNoTemporaryFile) {
  TempDir t;
  const auto script = t.write("run.sh", "echo old\n");
  ASSERT_EQ(::chmod(script.c_str(), 0750), 0);
  const auto real = t.write("real/Target.java", "class Old {}\n");
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  std::filesystem::create_symlink(real, t.sub("Link.java"));

  ASSERT_TRUE(patch(script, "old", "new").ok());
  ASSERT_TRUE(patch(t.sub("Link.java"), "Old", "New").ok());

  struct stat st;
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // The link is written through, not replaced by a file; its backup stands beside the link.
  EXPECT_TRUE(std::filesystem::is_symlink(t.sub("Link.java")));
  EXPECT_EQ(read_file(real), "class New {}\n");
  EXPECT_EQ(read_file(t.sub("Link.java.sorvadel.bak")), "class Old {}\n");
  EXPECT_EQ(read_file(script), "echo new\n");
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.path()))
    names.insert(e.path().lexically_relative(t.path()).string());
  EXPECT_EQ(names, (std::set<std::string>{"run.sh", "run.sh.sorvadel.bak", "Link.java",
                                          "Link.java.sorvadel.bak", "real", "real/Target.java"}));
}

// Each patch turns the one "A" into "BA"; a lost update would leave fewer than all the Bs.
TEST(Patch, ConcurrentPatchesOfOneFileLoseNoUpdate) {
  TempDir t;
  const auto target = t.write("Counter.java", "A");
  std::filesystem::create_symlink(target, t.sub("Alias.java"));
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  PatchLocks locks;  // shared by every thread, as the service shares its own
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    // Half go through a link: the same file must get the same lock.
    const std::string path = i % 2 ? t.sub("Alias.java") : target;
    threads.emplace_back([&, path] {
      for (int k = 0; k < kEach; ++k) {
        auto outcome = apply_search_replace(locks, path, "A", "BA");
        if (!outcome.ok() || outcome->replacements != 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const auto text = read_file(target);
  EXPECT_EQ(std::count(text.begin(), text.end(), 'B'), kThreads * kEach);
  EXPECT_EQ(text.back(), 'A');
}

}  // namespace
}  // namespace kivo
