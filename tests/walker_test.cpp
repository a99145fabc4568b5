// The directory walker: order, links, errors, deep trees and the bound on open directories.
#include "kivo/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace kivo {
namespace {

using testing::TempDir;

struct Seen {
  std::string path;
  std::string name;
  size_t depth;
  bool is_error, is_symlink, is_dir, is_file;
};

std::vector<Seen> walk_all(const std::string& root, const WalkOptions& options = {}) {
  std::vector<Seen> out;
  walk_tree(root, options, [&](const WalkEntry& e) {
    out.push_back(
        {e.path, std::string(e.name), e.depth, e.is_error, e.is_symlink, e.is_dir, e.is_file});
    return WalkControl::kContinue;
  });
  return out;
}

// The order the system lists a directory in, which the walk must keep.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

std::vector<std::string> paths(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.path);
  return out;
}

// The expected pre-order, built from the system's own listings.
void expected_preorder(const std::string& dir, std::vector<std::string>& out) {
  for (const auto& n : listing(dir)) {
    const std::string p = dir + "/" + n;
    out.push_back(p);
    if (std::filesystem::is_directory(std::filesystem::symlink_status(p)))
      expected_preorder(p, out);
  }
}

TEST(Walker, RootFirstThenDepthFirstPreOrderInListingOrder) {
  TempDir t;
  for (const char* f : {"a/x.java", "a/b/y.java", "a/b/c/z.txt", "d/w.java", "e.java", ".hidden/h"})
    t.write(f, "x");
  t.mkdir("empty");
  const auto seen = walk_all(t.path());
  std::vector<std::string> want = {t.path()};
  expected_preorder(t.path(), want);
  EXPECT_EQ(paths(seen), want);
  EXPECT_EQ(seen[0].depth, 0u);
  EXPECT_TRUE(seen[0].is_dir);
  EXPECT_EQ(seen[0].name, t.path());
  for (const auto& s : seen) {
    EXPECT_FALSE(s.is_error) << s.path;
    if (s.depth > 0) {
      EXPECT_EQ(s.name, std::filesystem::path(s.path).filename().string());
      EXPECT_EQ(s.depth,
                std::count(s.path.begin() + static_cast<long>(t.path().size()), s.path.end(), '/'));
    }
  }
  const auto file = std::find_if(seen.begin(), seen.end(),
                                 [&](const Seen& s) { return s.path == t.sub("a/b/y.java"); });
  ASSERT_NE(file, seen.end());
  EXPECT_TRUE(file->is_file);
  EXPECT_FALSE(file->is_dir);
}

TEST(Walker, JoinsNamesWithoutDoublingATrailingSeparator) {
  TempDir t;
  t.write("src/A.java", "x");
  const auto seen = walk_all(t.path() + "/");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, t.path() + "/");
  EXPECT_EQ(seen[1].path, t.sub("src"));
  EXPECT_EQ(seen[2].path, t.sub("src/A.java"));
}

TEST(Walker, LinksBelowTheRootAreReportedButNotEntered) {
  TempDir t;
  t.write("real/inner.java", "x");
  std::filesystem::create_directory_symlink(t.sub("real"), t.sub("dirlink"));
  std::filesystem::create_symlink(t.sub("real/inner.java"), t.sub("filelink.java"));
  std::filesystem::create_directory_symlink(t.path(), t.sub("real/loop"));  // a cycle
  const auto seen = walk_all(t.path());
  for (const auto& s : seen) {
    EXPECT_EQ(s.path.find("dirlink/"), std::string::npos) << s.path;
    EXPECT_EQ(s.path.find("loop/"), std::string::npos) << s.path;
  }
  for (const char* link : {"dirlink", "filelink.java", "real/loop"}) {
    auto it = std::find_if(seen.begin(), seen.end(),
                           [&](const Seen& s) { return s.path == t.sub(link); });
    ASSERT_NE(it, seen.end()) << link;
    EXPECT_TRUE(it->is_symlink);
    EXPECT_FALSE(it->is_dir);
    EXPECT_FALSE(it->is_file);
  }
}

TEST(Walker, RootLinkToADirectoryIsFollowed) {
  TempDir t;
  t.write("real/A.java", "x");
  std::filesystem::create_directory_symlink(t.sub("real"), t.sub("root"));
  const auto seen = walk_all(t.sub("root"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].is_symlink);
  EXPECT_TRUE(seen[0].is_dir);
  EXPECT_EQ(seen[1].path, t.sub("root/A.java"));
}

TEST(Walker, RootThatIsAFileOrALinkToOneIsTheOnlyEntry) {
  TempDir t;
  t.write("A.java", "x");
  std::filesystem::create_symlink(t.sub("A.java"), t.sub("L.java"));
  for (const char* root : {"A.java", "L.java"}) {
    const auto seen = walk_all(t.sub(root));
    ASSERT_EQ(seen.size(), 1u) << root;
    EXPECT_TRUE(seen[0].is_file) << root;
    EXPECT_FALSE(seen[0].is_dir) << root;
  }
}

TEST(Walker, MissingRootIsOneErrorEntry) {
  TempDir t;
  const auto seen = walk_all(t.sub("nope"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].is_error);
  EXPECT_EQ(seen[0].path, t.sub("nope"));
  std::string error;
  walk_tree(t.sub("nope"), [&](const WalkEntry& e) {
    error = e.error;
    return WalkControl::kContinue;
  });
  EXPECT_EQ(error, "No such file or directory (os error 2)");
}

// A NUL would cut the path short at the system call and walk a different directory.
TEST(Walker, RootWithANulByteIsAnErrorNotAShorterPath) {
  TempDir t;
  t.write("A.java", "x");
  const std::string root = t.path() + std::string("\0/elsewhere", 11);
  std::vector<std::string> errors;
  size_t entries = 0;
  walk_tree(root, [&](const WalkEntry& e) {
    ++entries;
    if (e.is_error) errors.push_back(e.error);
    return WalkControl::kContinue;
  });
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(errors, std::vector<std::string>{"path contains a NUL byte"});
}

constexpr WalkOptions kEveryOptionSet[] = {
    {.follow_links = false, .subdirectories_last = false},
    {.follow_links = false, .subdirectories_last = true},
    {.follow_links = true, .subdirectories_last = false},
    {.follow_links = true, .subdirectories_last = true},
};

TEST(Walker, StopEndsTheWalkAtOnce) {
  TempDir t;
  for (int i = 0; i < 20; ++i) t.write("d" + std::to_string(i) + "/f", "x");
  for (int i = 0; i < 20; ++i) t.write("f" + std::to_string(i), "x");
  for (const WalkOptions& options : kEveryOptionSet) {
    for (int stop_at : {1, 5, 30}) {
      int visits = 0;
      walk_tree(t.path(), options, [&](const WalkEntry&) {
        return ++visits == stop_at ? WalkControl::kStop : WalkControl::kContinue;
      });
      EXPECT_EQ(visits, stop_at) << options.follow_links << options.subdirectories_last;
    }
  }
}

TEST(Walker, SkipReportsADirectoryWithoutEnteringIt) {
  TempDir t;
  t.write("keep/a", "x");
  t.write("skip/b", "x");
  t.write("skip/inner/c", "x");
  t.write("d", "x");
  for (const WalkOptions& options : kEveryOptionSet) {
    std::vector<std::string> seen;
    walk_tree(t.path(), options, [&](const WalkEntry& e) {
      seen.push_back(e.path.substr(t.path().size()));
      // For anything but a directory it means go on.
      return e.name == "skip" || e.name == "d" ? WalkControl::kSkip : WalkControl::kContinue;
    });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"", "/d", "/keep", "/keep/a", "/skip"}))
        << options.follow_links << options.subdirectories_last;
  }
}

// Each directory's other entries (links counted as what they lead to), then its
// subdirectories one by one, each group in listing order.
void expected_subdirectories_last(const std::string& dir, std::vector<std::string>& out) {
  std::vector<std::string> subdirs;
  for (const auto& n : listing(dir)) {
    const std::string p = dir + "/" + n;
    if (std::filesystem::is_directory(p)) {
      subdirs.push_back(p);
    } else {
      out.push_back(p);
    }
  }
  for (const auto& p : subdirs) {
    out.push_back(p);
    expected_subdirectories_last(p, out);
  }
}

TEST(Walker, SubdirectoriesLastPutsEachDirectorysOtherEntriesFirst) {
  TempDir t;
  TempDir elsewhere;
  elsewhere.write("lib/L.java", "x");
  for (const char* f : {"a/x.java", "a/b/y.java", "a/c/z", "a/w", "d/v", "e.java", "f", "g/h/i"})
    t.write(f, "x");
  std::filesystem::create_directory_symlink(elsewhere.sub("lib"), t.sub("a/lib"));
  const auto seen = walk_all(t.path(), {.follow_links = true, .subdirectories_last = true});
  std::vector<std::string> want = {t.path()};
  expected_subdirectories_last(t.path(), want);
  EXPECT_EQ(paths(seen), want);
  for (const auto& s : seen) EXPECT_FALSE(s.is_error) << s.path;
}

const Seen* find_path(const std::vector<Seen>& seen, const std::string& path) {
  auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.path == path; });
  return it == seen.end() ? nullptr : &*it;
}

TEST(Walker, FollowingLinksEntersEachDirectoryOnceUnderItsFirstPath) {
  TempDir t;
  t.write("real/inner.java", "x");
  std::filesystem::create_directory_symlink(t.sub("real"), t.sub("dirlink"));  // a second path
  std::filesystem::create_directory_symlink("..", t.sub("real/up"));           // a cycle
  std::filesystem::create_directory_symlink(".", t.sub("real/self"));          // another
  std::filesystem::create_symlink(t.sub("real/inner.java"), t.sub("filelink.java"));
  std::filesystem::create_symlink("missing", t.sub("dangling"));
  for (const WalkOptions& options :
       {WalkOptions{.follow_links = true},
        WalkOptions{.follow_links = true, .subdirectories_last = true}}) {
    const auto seen = walk_all(t.path(), options);
    // Whichever path to real the listing gives first is walked; the other is only reported.
    const auto names = listing(t.path());
    const bool real_first = std::find(names.begin(), names.end(), "real") <
                            std::find(names.begin(), names.end(), "dirlink");
    const std::string first = t.sub(real_first ? "real" : "dirlink");
    const std::string second = t.sub(real_first ? "dirlink" : "real");
    std::vector<std::string> inside;
    for (const auto& s : seen) {
      EXPECT_FALSE(s.is_error) << s.path;
      EXPECT_NE(s.path.rfind(second + "/", 0), 0u) << s.path;
      if (s.path.rfind(first + "/", 0) == 0) inside.push_back(s.path);
    }
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(inside,
              (std::vector<std::string>{first + "/inner.java", first + "/self", first + "/up"}));
    struct Expect {
      std::string path;
      bool is_symlink, is_dir, is_file;
    };
    for (const Expect& x :
         {Expect{t.sub("dirlink"), true, true, false}, Expect{t.sub("real"), false, true, false},
          Expect{first + "/up", true, true, false}, Expect{first + "/self", true, true, false},
          Expect{t.sub("filelink.java"), true, false, true},
          Expect{t.sub("dangling"), true, false, false}}) {
      const Seen* s = find_path(seen, x.path);
      ASSERT_NE(s, nullptr) << x.path;
      EXPECT_EQ(s->is_symlink, x.is_symlink) << x.path;
      EXPECT_EQ(s->is_dir, x.is_dir) << x.path;
      EXPECT_EQ(s->is_file, x.is_file) << x.path;
    }
  }
}

size_t open_descriptors() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

// Deeper than PATH_MAX in total, with siblings at every level so the walk must come back up
// through directories whose descriptors it had to give away.
TEST(Walker, DeepTreeHoldsAtMostTenDirectoriesOpenAndKeepsTheOrder) {
  TempDir t;
  constexpr int kDepth = 400;
  const std::string level(20, 'd');
  std::string rel;
  {
    // Build by descending with chdir, since the full path is too long for one call.
    const int back = ::open(".", O_RDONLY);
    ASSERT_EQ(::chdir(t.path().c_str()), 0);
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdir(level.c_str(), 0755), 0);
      ASSERT_EQ(::close(::open("sibling.java", O_CREAT | O_WRONLY, 0644)), 0);
      ASSERT_EQ(::chdir(level.c_str()), 0);
    }
    ASSERT_EQ(::fchdir(back), 0);
    ::close(back);
  }
  const size_t baseline = open_descriptors();
  size_t most = 0, files = 0, dirs = 0, errors = 0;
  std::vector<size_t> file_depths;
  walk_tree(t.path(), [&](const WalkEntry& e) {
    most = std::max(most, open_descriptors());
    errors += e.is_error;
    dirs += e.is_dir;
    if (e.is_file) {
      ++files;
      file_depths.push_back(e.depth);
      EXPECT_GE(e.dir_fd, 0);  // callers can still open it relative to its directory
    }
    return WalkControl::kContinue;
  });
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(dirs, kDepth + 1u);
  EXPECT_EQ(files, static_cast<size_t>(kDepth));
  // The directory_iterator of the count itself holds one descriptor.
  EXPECT_LE(most, baseline + 10 + 1);
  // Each directory lists either its sibling file or its subdirectory first; either way every
  // depth from 1 to kDepth has exactly one file.
  std::sort(file_depths.begin(), file_depths.end());
  for (int i = 0; i < kDepth; ++i) EXPECT_EQ(file_depths[static_cast<size_t>(i)], i + 1u);
  // rm works relative to open directories; a path-based removal would stop at PATH_MAX.
  EXPECT_EQ(std::system(("rm -rf '" + t.path() + "/" + level + "'").c_str()), 0);
}

// Every level is entered through a link, so ".." of a directory is not the one the walk came
// from, and a directory whose descriptor was given away is found again name by name.
TEST(Walker, FollowedLinksDeepTreeHoldsAtMostTenDirectoriesOpen) {
  TempDir t;
  constexpr int kDepth = 60;  // more links than the system resolves in one path
  const std::string store = t.mkdir("store");
  std::vector<std::string> want;
  std::string walked = t.sub("store/c0");
  for (int i = 0; i < kDepth; ++i) {
    const std::string level = "store/c" + std::to_string(i);
    t.write(level + "/F.java", "x");
    want.push_back(walked + "/F.java");
    // Names that differ per level, so the listing order varies and at most levels a leaf is
    // still to be walked when the chain goes down.
    if (i + 1 < kDepth)
      std::filesystem::create_directory_symlink(t.sub("store/c" + std::to_string(i + 1)),
                                                t.sub(level + "/n" + std::to_string(i)));
    // Named apart from their targets, so that a wrong ".." (the store) cannot find them.
    for (int k = 0; k < 3; ++k) {
      const std::string leaf = std::to_string(i) + "_" + std::to_string(k);
      t.write("store/x" + leaf + "/L.java", "x");
      std::filesystem::create_directory_symlink(t.sub("store/x" + leaf),
                                                t.sub(level + "/y" + leaf));
      want.push_back(walked + "/y" + leaf + "/L.java");
    }
    walked += "/n" + std::to_string(i);
  }
  for (const WalkOptions& options :
       {WalkOptions{.follow_links = true},
        WalkOptions{.follow_links = true, .subdirectories_last = true}}) {
    const size_t baseline = open_descriptors();
    size_t most = 0;
    std::vector<std::string> files;
    walk_tree(t.sub("store/c0"), options, [&](const WalkEntry& e) {
      most = std::max(most, open_descriptors());
      EXPECT_FALSE(e.is_error) << e.path << ": " << e.error;
      if (e.is_file) {
        files.push_back(e.path);
        EXPECT_GE(e.dir_fd, 0) << e.path;  // its directory was found again
      }
      return WalkControl::kContinue;
    });
    std::sort(files.begin(), files.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
    EXPECT_LE(most, baseline + 10 + 1);
  }
}

}  // namespace
}  // namespace kivo
