// The search/replace patch: counting and replacing, the backup, what is written when, the
// failures, and that concurrent patches of one file lose nothing.
#include "kivo/patch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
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
Result<PatchOutcome> patch(std::string_view target, std::string_view search,
                           std::string_view replacement) {
  PatchLocks locks;
  return apply_search_replace(locks, target, search, replacement);
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs body in a child process under an ordinary user id (root may write and keep anything)
// and returns its exit status: 0 when body returned 0.
int as_user(uid_t uid, gid_t gid, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
constexpr uid_t kNobody = 65534;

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

// The backup holds the target's text, so it must be no more readable than the target.
TEST(Patch, BackupTakesTheTargetsPermissionBits) {
  const mode_t old_umask = ::umask(0);  // the bits come from the target, not the umask
  for (const mode_t mode : {0600, 0640, 0751, 0666}) {
    TempDir t;
    const auto target = t.write("Secret.java", "token=old\n");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(patch(target, "old", "new").ok());
    EXPECT_EQ(mode_of(target + ".sorvadel.bak"), mode) << std::oct << mode;
    EXPECT_EQ(mode_of(target), mode) << std::oct << mode;
  }
  ::umask(old_umask);
  // A directory we may not create in gets the backup written in place: an old, more
  // readable backup is narrowed to the target's bits before the text goes in.
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const auto target = t.write("dir/Secret.java", "token=old\n");
  const auto backup = t.write("dir/Secret.java.sorvadel.bak", "older");
  for (const auto& p : {t.sub("dir"), target, backup})
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(backup.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(t.sub("dir").c_str(), 0555), 0);
  EXPECT_EQ(as_user(kNobody, kNobody, [&] { return patch(target, "old", "new").ok() ? 0 : 1; }), 0);
  EXPECT_EQ(mode_of(backup), 0600u);
  EXPECT_EQ(read_file(backup), "token=old\n");
  EXPECT_EQ(read_file(target), "token=new\n");
}

// A process without privilege loses set-id bits when it writes a file or changes its owner;
// the patched file must still have them.
TEST(Patch, SetIdBitsSurviveAPatchByAnOrdinaryUser) {
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0777), 0);
  for (const mode_t mode : {04755, 02750, 06700}) {
    const auto target = t.sub("run.sh");
    const int status = as_user(kNobody, kNobody, [&] {
      ::unlink(target.c_str());
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0 || ::write(fd, "echo old\n", 9) != 9 || ::fchmod(fd, mode) != 0) return 2;
      ::close(fd);
      return patch(target, "old", "new").ok() ? 0 : 1;
    });
    ASSERT_EQ(status, 0) << std::oct << mode;
    EXPECT_EQ(read_file(target), "echo new\n");
    EXPECT_EQ(mode_of(target), mode) << std::oct << mode;
  }
}

// Patching a file of another user that we may write must not make it ours.
TEST(Patch, AnotherUsersWritableFileKeepsItsOwner) {
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0777), 0);
  const auto target = t.write("Shared.java", "class Old {}\n");
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  EXPECT_EQ(
      as_user(kNobody - 1, kNobody - 1, [&] { return patch(target, "Old", "New").ok() ? 0 : 1; }),
      0);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(read_file(target), "class New {}\n");
}

TEST(Patch, AHardLinkedTargetChangesUnderEveryName) {
  TempDir t;
  const auto target = t.write("A.java", "class Old {}\n");
  const auto other = t.sub("B.java");
  ASSERT_EQ(::link(target.c_str(), other.c_str()), 0);
  ASSERT_TRUE(patch(target, "Old", "New").ok());
  EXPECT_EQ(read_file(target), "class New {}\n");
  EXPECT_EQ(read_file(other), "class New {}\n");
  EXPECT_EQ(read_file(target + ".sorvadel.bak"), "class Old {}\n");
  struct stat a, b;
  ASSERT_EQ(::stat(target.c_str(), &a), 0);
  ASSERT_EQ(::stat(other.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
}

// A temporary folder whose file system takes user extended attributes: the system's own,
// else one beside this test program.
std::unique_ptr<TempDir> xattr_capable_dir(std::string& tried) {
  std::vector<std::string> bases = {""};
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) bases.push_back(exe.parent_path().string());
  for (const auto& base : bases) {
    auto dir = base.empty() ? std::make_unique<TempDir>() : std::make_unique<TempDir>(base);
    const auto probe = dir->write("probe", "");
    if (::setxattr(probe.c_str(), "user.kivo.probe", "1", 1, 0) == 0) return dir;
    tried += dir->path() + ": " + std::strerror(errno) + "; ";
  }
  return nullptr;
}

TEST(Patch, ExtendedAttributesSurviveThePatch) {
  std::string tried;
  auto dir = xattr_capable_dir(tried);
  ASSERT_TRUE(dir) << "no folder here takes user extended attributes, tried " << tried;
  const auto target = dir->write("Tagged.java", "class Old {}\n");
  const std::string value = "origin=review\0binary\xFF";
  ASSERT_EQ(::setxattr(target.c_str(), "user.kivo.note", value.data(), value.size(), 0), 0);
  ASSERT_EQ(::setxattr(target.c_str(), "user.kivo.empty", "", 0, 0), 0);
  ASSERT_TRUE(patch(target, "Old", "New").ok());
  EXPECT_EQ(read_file(target), "class New {}\n");
  char got[64];
  const ssize_t n = ::getxattr(target.c_str(), "user.kivo.note", got, sizeof got);
  ASSERT_GE(n, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(got, static_cast<size_t>(n)), value);
  EXPECT_EQ(::getxattr(target.c_str(), "user.kivo.empty", got, sizeof got), 0);
}

// An outside writer appends lines, each with its own open, while patches run over and over.
// A patch must never swap in a text that misses one of them: it fails with EAGAIN instead,
// and the retry reads the file again.
TEST(Patch, AConcurrentAppenderNeverLosesALine) {
  TempDir t;
  const auto target = t.write("Log.java", "state: even\n");
  constexpr int kLines = 400;
  std::atomic<bool> done{false};
  std::atomic<int> append_errors{0};
  std::thread appender([&] {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "appended line " + std::to_string(i) + "\n";
      const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        ++append_errors;
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::microseconds(100 + (i * 37) % 200));
    }
    done = true;
  });
  int patches = 0, retries = 0, other_failures = 0;
  const char* states[] = {"state: even", "state: odd"};
  while (!done || patches < 20) {
    auto outcome = patch(target, states[patches % 2], states[(patches + 1) % 2]);
    if (outcome.ok() && outcome->replacements == 1) {
      ++patches;
    } else if (!outcome.ok() && outcome.error().os_code == EAGAIN) {
      EXPECT_EQ(outcome.error().display(), "Resource temporarily unavailable (os error 11)");
      ++retries;
    } else {
      ++other_failures;
      break;
    }
  }
  appender.join();
  EXPECT_EQ(append_errors.load(), 0);
  EXPECT_EQ(other_failures, 0);
  const auto text = read_file(target);
  int missing = 0;
  for (int i = 0; i < kLines; ++i)
    if (text.find("appended line " + std::to_string(i) + "\n") == std::string::npos) ++missing;
  EXPECT_EQ(missing, 0) << "after " << patches << " patches and " << retries << " retries";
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
