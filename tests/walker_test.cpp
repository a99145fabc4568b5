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

std::vector<Seen> walk_all(const std::string& root) {
  std::vector<Seen> out;
  walk_tree(root, [&](const WalkEntry& e) {
    out.push_back(
        {e.path, std::string(e.name), e.depth, e.is_error, e.is_symlink, e.is_dir, e.is_file});
    return WalkControl::Continue;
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
    return WalkControl::Continue;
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
    return WalkControl::Continue;
  });
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(errors, std::vector<std::string>{"path contains a NUL byte"});
}

TEST(Walker, StopEndsTheWalkAtOnce) {
  TempDir t;
  for (int i = 0; i < 20; ++i) t.write("d" + std::to_string(i) + "/f", "x");
  int visits = 0;
  walk_tree(t.path(), [&](const WalkEntry&) {
    return ++visits == 5 ? WalkControl::Stop : WalkControl::Continue;
  });
  EXPECT_EQ(visits, 5);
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
    return WalkControl::Continue;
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

}  // namespace
}  // namespace kivo
