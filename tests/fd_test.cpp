// The descriptor layer: whole-file reads with their bound and a reused buffer, full writes,
// owning descriptors, canonical paths.
#include "kivo/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace kivo {
namespace {

using testing::TempDir;

TEST(Fd, ReadToEndHonoursTheBoundAndReusesTheBuffer) {
  TempDir t;
  struct Case {
    std::string text;
    size_t hint, max;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"", 0, 0, true},
      {"exactly", 7, 7, true},
      {"one too many", 12, 11, false},
      {"grew since the stat", 4, SIZE_MAX, true},   // a hint below the size reads on
      {"no size known", 0, SIZE_MAX, true},         // a pipe or a device reports none
      {std::string(100000, 'x'), 0, 99999, false},  // found out while growing
  };
  // One buffer for every case, as a walk over many files uses it; a big first file leaves
  // it bigger than the later ones.
  std::string buffer(1 << 20, '?');
  for (const auto& c : cases) {
    const auto path = t.write("f", c.text);
    auto fd = Fd::open(path, O_RDONLY);
    ASSERT_TRUE(fd.ok());
    auto got = read_to_end(fd->get(), buffer, c.hint, c.max);
    if (c.fits) {
      ASSERT_TRUE(got.ok()) << c.text.substr(0, 20);
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got.ok()) << c.text.substr(0, 20);
      EXPECT_EQ(got.error().display(), "File too large (os error 27)");
    }
  }
  EXPECT_GE(buffer.size(), size_t{1} << 20);
}

TEST(Fd, OwnsClosesAndReportsFailures) {
  TempDir t;
  const auto path = t.sub("out");
  int raw = -1;
  {
    auto fd = Fd::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd.ok());
    raw = fd->get();
    EXPECT_GE(::fcntl(raw, F_GETFD) & FD_CLOEXEC, 1);
    ASSERT_TRUE(write_all(raw, "whole text").ok());
    Fd moved = std::move(fd).value();
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(moved.close().ok());
    EXPECT_FALSE(moved);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed once, not again by the moved-from one
  EXPECT_EQ(testing::read_file(path), "whole text");

  auto missing = Fd::open(t.sub("missing"), O_RDONLY);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code, ENOENT);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  auto nul = Fd::open(path + std::string("\0x", 2), O_RDONLY);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().display(), "path contains a NUL byte");
  auto read_only = Fd::open(path, O_RDONLY);
  ASSERT_TRUE(read_only.ok());
  auto refused = write_all(read_only->get(), "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code, EBADF);
}

TEST(Fd, CanonicalPathResolvesLinksAndDots) {
  TempDir t;
  t.write("real/A.java", "");
  ASSERT_EQ(::symlink("real", t.sub("link").c_str()), 0);
  const auto want = canonical_path(t.sub("real/A.java"));
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(canonical_path(t.sub("link/./../link/A.java")).value(), *want);
  auto missing = canonical_path(t.sub("link/none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code, ENOENT);
}

}  // namespace
}  // namespace kivo
