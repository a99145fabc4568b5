// The warm-up: snapshots of Java sources, what changed, its failures, and hostile trees.
#include "warmup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "language.hpp"
#include "router_client.hpp"
#include "tcp_client.hpp"
#include "temp_dir.hpp"

namespace kivo::adapter {
namespace {

using Client = kivo::testing::RouterClient;
using kivo::testing::envelope;
using kivo::testing::set_mtime;
using kivo::testing::TempDir;

// Returns the whole answer, so that callers can look at errors as well as data.
Json warm(Client& client, std::string_view root, std::optional<std::string> session = {}) {
  return client.request(envelope("system.warmup", Json{{"path", root}}, std::move(session)));
}

// Returns only the list of changed files, after checking that the request succeeded and that the
// reported count matches the list. A successful call also stores the new snapshot, so the same
// call repeated on an untouched tree gives an empty array.
Json changed(Client& client, std::string_view root) {
  Json answer = warm(client, root);
  EXPECT_EQ(answer["status"], "ok") << answer.dump();
  EXPECT_EQ(answer["data"]["reindexed_files"], answer["data"]["changed_files"].size());
  return answer["data"]["changed_files"];
}

// A map holds one entry per path and sorts by itself, so tests about order or repeated paths must
// read the snapshot directly.
std::map<std::string, uint64_t> as_map(const WarmupSnapshot& snapshot) {
  return {snapshot.begin(), snapshot.end()};
}

// The target is stored as given: a relative one such as ".." is resolved from the directory that
// holds the link, not from the working directory.
void make_symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink " + link);
}

// Runs the same root through several warm-ups, each compared with the snapshot the one before it
// left behind.
TEST(Warmup, ReportsNewChangedAndGoneFilesInByteOrder) {
  TempDir tree;
  const std::string r = tree.path();
  tree.write("b/B.java", "");
  tree.write("a/Z.java", "");
  tree.write("a/a.java", "");
  tree.write("Main.java", "");
  tree.write("b/notes.txt", "");
  tree.write("a/sub/deep/Keep.java", "");
  // Fixed times make the later edits exact: one file moves by a full second, another only by a
  // fraction of one.
  for (const char* f : {"b/B.java", "a/Z.java", "a/a.java", "Main.java", "a/sub/deep/Keep.java"})
    set_mtime(tree.sub(f), 1600000000);

  ServiceState state;

  Client client(state);
  Json first = warm(client, r, "s");
  EXPECT_EQ(first["status"], "ok") << first.dump();
  Json data = first["data"];
  // The duration differs from run to run, so only its type is checked before it is taken out of
  // the exact comparison.
  EXPECT_TRUE(data["duration_ms"].is_number_unsigned());
  data.erase("duration_ms");
  // Byte order puts capitals before small letters, so Main.java comes ahead of everything in a/,
  // and a/Z.java ahead of a/a.java. The text file b/notes.txt is not listed.
  EXPECT_EQ(data, (Json{{"adapter", "kivo_adapter"},
                        {"changed_files",
                         {r + "/Main.java", r + "/a/Z.java", r + "/a/a.java",
                          r + "/a/sub/deep/Keep.java", r + "/b/B.java"}},
                        {"message", "internal warmup completed"},
                        {"project_root", r},
                        {"reindexed_files", 5},
                        {"status", "ready"}}));
  EXPECT_EQ(changed(client, r), Json::array());

  set_mtime(tree.sub("a/a.java"), 1600000001);
  set_mtime(tree.sub("b/B.java"), 1600000000, 999999999);  // same whole second: unchanged
  tree.write("a/sub/New.java", "");
  std::filesystem::remove(tree.sub("Main.java"));
  // A deleted file is listed like a new or touched one, with nothing to tell them apart. B.java is
  // absent because 1600000000.999999999 still counts as 1600000000.
  EXPECT_EQ(changed(client, r), (Json{r + "/Main.java", r + "/a/a.java", r + "/a/sub/New.java"}));
  EXPECT_EQ(changed(client, r), Json::array());
}

TEST(Warmup, RecordsJavaExtensionInAnyAsciiCaseOnly) {
  TempDir tree;
  const std::string r = tree.path();
  // The near misses matter as much as the matches: a bare ".java" is a name without an extension,
  // while "..java" has one after its first dot. A trailing space or an accented letter also rules
  // a name out.
  for (const char* name : {"A.JAVA", "b.Java", "c.jAvA", "..java", "x.y.java", "\xff.java", ".java",
                           "x.javax", "x.jav", "java", "x.java ", "x.j\xc3\xa1va", "x.JAVA.bak"})
    tree.write(name, "");
  tree.write("x.java/Inner.java", "");  // a directory named like a source is walked, not recorded
  tree.mkdir("empty.java");
  ServiceState state;
  Client client(state);
  // The invalid byte FF comes back as U+FFFD, whose bytes EF BF BD sort after every ASCII name.
  EXPECT_EQ(changed(client, r),
            (Json{r + "/..java", r + "/A.JAVA", r + "/b.Java", r + "/c.jAvA",
                  r + "/x.java/Inner.java", r + "/x.y.java", r + "/\xef\xbf\xbd.java"}));
}

TEST(Warmup, RootsAreTextsAndMissingRootsAreEmpty) {
  TempDir tree;
  const std::string r = tree.path();
  tree.write("p/A.java", "");
  tree.write("p/q/B.java", "");
  ServiceState state;
  Client client(state);
  const Json files = {r + "/p/A.java", r + "/p/q/B.java"};
  // Two texts for one directory keep two snapshots; the file texts are the same.
  EXPECT_EQ(changed(client, r + "/p"), files);
  // The trailing slash is not doubled when names are joined to it, hence the same file texts.
  EXPECT_EQ(changed(client, r + "/p/"), files);
  EXPECT_EQ(changed(client, r + "/p/"), Json::array());
  EXPECT_EQ(changed(client, r + "/p"), Json::array());
  // Gone: its former files are reported once, then nothing.
  std::filesystem::remove_all(r + "/p");
  EXPECT_EQ(changed(client, r + "/p"), files);
  EXPECT_EQ(changed(client, r + "/p"), Json::array());
  // A root that never existed has no former files to report, and still answers "ok".
  EXPECT_EQ(changed(client, r + "/never"), Json::array());
  EXPECT_EQ(changed(client, ""), Json::array());
  // The explicit length 4 keeps the NUL and the "x" in the root; without it the text would end at
  // "/p".
  EXPECT_EQ(changed(client, r + std::string("/p\0x", 4)), Json::array());
}

TEST(Warmup, RootThatIsAFileFailsButBindsAndWarms) {
  TempDir tree;
  const std::string file = tree.write("plain.java", "");
  ServiceState state;
  Client client(state);
  // The reply is compared as raw text, so the order of its keys and the zero duration are part of
  // what is checked.
  const std::string expected =
      R"({"version":"v0","request_id":"r-1","trace_id":"t-1","status":"error","data":null,)"
      R"("error":{"code":"COMMON_INTERNAL","message":"system.warmup failed: read_dir failed )"
      R"(for )" +
      file +
      R"x(: Not a directory (os error 20)","retryable":true,"node":"Adapter","details":{}},)x"
      R"("fallback_used":false,"cost":{"duration_ms":0}})";
  EXPECT_EQ(client.roundtrip(to_json_text(envelope("system.warmup", Json{{"path", file}}, "k"))),
            expected);
  // The flag is set even though the scan failed.
  EXPECT_TRUE(state.warmed_up.load());
  // Bound and warmed: a lookup of the same context without a root passes both gates.
  Json lookup = client.request(envelope("symbol.lookup", Json::object(), "k"));
  EXPECT_EQ(lookup["error"]["message"], "missing payload.symbol");
  Json health = client.request(envelope("system.health", nullptr, "k"));
  EXPECT_EQ(health["data"]["active_project"], file);
  EXPECT_EQ(health["data"]["warmed_up"], true);
}

TEST(Warmup, WithoutRootNothingHappens) {
  ServiceState state;
  Client client(state);
  const std::string expected =
      R"({"version":"v0","request_id":"r-1","trace_id":"t-1","status":"error","data":null,)"
      R"("error":{"code":"COMMON_BAD_REQUEST","message":"system.warmup requires explicit )"
      R"(project_root/path","retryable":false,"node":"Adapter","details":{"example":)"
      R"({"action":"system.warmup","payload":{"project_root":"<project-root>"}},)"
      R"("required":["project_root|path"]}},"fallback_used":false,"cost":{"duration_ms":0}})";
  // A missing root, a payload that is no object, a path that is a number and a null project_root
  // must all give the same reply.
  for (Json payload : {Json::object(), Json(nullptr), Json::array(), Json{{"path", 1}},
                       Json{{"project_root", nullptr}}}) {
    EXPECT_EQ(client.roundtrip(to_json_text(envelope("system.warmup", payload))), expected);
  }
  // Unlike a root that cannot be listed, a request without a root leaves the service cold, so the
  // lookup below is still refused.
  EXPECT_FALSE(state.warmed_up.load());
  EXPECT_EQ(client.request(envelope("symbol.lookup", Json::object()))["error"]["message"],
            "method requires warmup before use");
}

TEST(Warmup, UnlistableSubdirectoryFailsTheWholeScan) {
  TempDir tree;
  // Permission bits do not stop root: hand the tree to an ordinary user and become it for
  // the rest of this process.
  if (::geteuid() == 0) {
    // The order matters: ownership is handed over while the process may still do so, and the group
    // changes before the user, because an ordinary user may no longer switch groups.
    ASSERT_EQ(::chown(tree.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
  }
  // The files are created after the switch, so they belong to the user that later changes the mode
  // of "locked".
  const std::string r = tree.path();
  tree.write("A.java", "");
  tree.write("locked/B.java", "");
  ServiceState state;
  Client client(state);
  // Stores the snapshot that the last check compares with.
  ASSERT_EQ(changed(client, r), (Json{r + "/A.java", r + "/locked/B.java"}));
  tree.write("C.java", "");
  ASSERT_EQ(::chmod(tree.sub("locked").c_str(), 0), 0);
  Json failed = warm(client, r);
  EXPECT_EQ(failed["error"]["message"], "system.warmup failed: read_dir failed for " + r +
                                            "/locked: Permission denied (os error 13)");
  // Nothing was stored: the next scan still compares with the first one.
  ASSERT_EQ(::chmod(tree.sub("locked").c_str(), 0755), 0);
  // C.java already existed during the failed scan. Had that scan stored what it found, C.java
  // would no longer count as new, or locked/B.java would have been dropped and would show up here
  // as changed.
  EXPECT_EQ(changed(client, r), (Json{r + "/C.java"}));
}

TEST(Warmup, PoisonedStoreFailsAfterTheScan) {
  TempDir tree;
  tree.write("A.java", "");
  ServiceState state;
  try {
    // The exception leaves the block while the store is still locked, and unwinding through the
    // held lock is what poisons it.
    auto store = state.warmup_snapshots.lock();
    throw std::runtime_error("abandoned");
  } catch (const std::runtime_error&) {
  }
  Client client(state);
  // The second round shows that a failed request does not clear the poisoned state.
  for (int i = 0; i < 2; ++i) {
    Json answer = warm(client, tree.path());
    EXPECT_EQ(answer["error"]["code"], "COMMON_INTERNAL");
    EXPECT_EQ(answer["error"]["message"], "system.warmup failed: warmup snapshot lock poisoned");
  }
  EXPECT_TRUE(state.warmed_up.load());
}

TEST(Warmup, LinksAreFollowedAndCyclesEnteredOnce) {
  TempDir tree;
  TempDir outside;
  const std::string r = tree.path();
  tree.write("a/A.java", "");
  tree.write("Top.java", "");
  outside.write("lib/L.java", "");
  const std::string target = outside.write("Real.java", "");
  // These three links lie inside a/, so they can only be met once the root and a/ have been
  // entered, whatever order the directories are listed in. The expected paths therefore do not
  // depend on the file system.
  make_symlink("..", tree.sub("a/back"));     // to the root: a cycle
  make_symlink(".", tree.sub("a/self"));      // to itself
  make_symlink(r + "/a", tree.sub("a/abs"));  // to an ancestor by absolute path
  make_symlink(outside.sub("lib"), tree.sub("ext"));
  make_symlink(target, tree.sub("Link.java"));
  make_symlink("missing", tree.sub("Dangling.java"));
  // This stamps the link and not Real.java, which gives the later change to 1500000001 a known
  // starting point.
  set_mtime(tree.sub("Link.java"), 1500000000);

  ServiceState state;

  Client client(state);
  // Dangling.java is listed although its target is missing, and L.java appears under the link's
  // path, not under its real location. The three links back into the tree add nothing.
  EXPECT_EQ(changed(client, r), (Json{r + "/Dangling.java", r + "/Link.java", r + "/Top.java",
                                      r + "/a/A.java", r + "/ext/L.java"}));
  // A link records its own time: touching its target changes nothing here.
  set_mtime(target, 1234567890);
  EXPECT_EQ(changed(client, r), Json::array());
  set_mtime(tree.sub("Link.java"), 1500000001);
  EXPECT_EQ(changed(client, r), (Json{r + "/Link.java"}));

  // A root that is itself a link to a directory is followed.
  make_symlink(outside.sub("lib"), tree.sub("rootlink"));
  // The reported path keeps the link's own name, as the root was given.
  EXPECT_EQ(changed(client, tree.sub("rootlink")), (Json{r + "/rootlink/L.java"}));
}

TEST(Warmup, ConcurrentWarmupsOfOneRootReportEachChangeOnce) {
  TempDir tree;
  for (int i = 0; i < 50; ++i)
    tree.write("p" + std::to_string(i % 5) + "/C" + std::to_string(i) + ".java", "");
  constexpr int kThreads = 8;
  // Each thread writes only its own element, so the vector needs no lock, and it is read only
  // after the joins.
  std::vector<size_t> counts(kThreads);
  WarmupSnapshotStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto result = refresh_warmup_snapshot(store, tree.path());
      // 999 marks a failed refresh; it cannot be mistaken for the valid counts 0 and 50.
      counts[t] = result.ok() ? result->changed_files.size() : 999;
    });
  }
  for (auto& thread : threads) thread.join();
  std::sort(counts.begin(), counts.end());
  // Any thread may come first, so the sorted counts are compared: seven zeros and one 50. If two
  // calls compared with the same old snapshot, a second count of 50 would appear.
  std::vector<size_t> expected(kThreads, 0);
  expected.back() = 50;
  EXPECT_EQ(counts, expected);
}

TEST(Warmup, TimesAreWholeSecondsAndPreEpochMeansNow) {
  TempDir tree;
  // Must be cut to 1700000000, not rounded up to the next second.
  set_mtime(tree.write("Late.java", ""), 1700000000, 999999999);
  set_mtime(tree.write("Old.java", ""), -100);
  // The time is -1 s plus 0.5 s, that is -0.5 s. Cutting it towards zero would give 0 and make it
  // look like Epoch.java, whose time is valid.
  set_mtime(tree.write("Half.java", ""), -1, 500000000);  // half a second before the epoch
  set_mtime(tree.write("Epoch.java", ""), 0);
  WarmupSnapshot scanned;
  // Taken right before and after the scan, these bounds enclose the "now" given to files older
  // than the epoch. Both are floored to seconds, so the comparisons below include equality.
  const auto before =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(collect_java_files(tree.path(), scanned).ok());
  auto snapshot = as_map(scanned);
  const auto after =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The size has to be checked first: operator[] adds a zero for a path that is missing, which
  // would let the Epoch.java check pass by accident.
  ASSERT_EQ(snapshot.size(), 4u);
  EXPECT_EQ(snapshot[tree.sub("Late.java")], 1700000000u);
  EXPECT_EQ(snapshot[tree.sub("Epoch.java")], 0u);
  for (const char* name : {"Old.java", "Half.java"}) {
    const auto seconds = static_cast<long long>(snapshot[tree.sub(name)]);
    EXPECT_GE(seconds, before) << name;
    EXPECT_LE(seconds, after) << name;
  }
}

TEST(Warmup, SnapshotIsSortedWithOneEntryPerPathText) {
  TempDir tree;
  // Two invalid names that read alike give one path text, hence one entry.
  set_mtime(tree.write("\xfe.java", ""), 1000);
  // Both files carry the same time, so the result does not depend on which of them supplies the
  // entry.
  set_mtime(tree.write("\xff.java", ""), 1000);
  for (const char* name : {"b/Z.java", "b/a.java", "B.java", "a.java", "b.java", "b/a/x.java"})
    set_mtime(tree.write(name, ""), 2000);
  WarmupSnapshot snapshot;
  ASSERT_TRUE(collect_java_files(tree.path(), snapshot).ok());
  const std::string r = tree.path();
  std::vector<std::string> paths;
  for (const auto& [path, seconds] : snapshot) paths.push_back(path);
  // The order is that of whole path texts, not of a directory walk: "." (2E) sorts before "/"
  // (2F), so b.java precedes everything in b/, and b/a.java precedes b/a/x.java.
  EXPECT_EQ(paths, (std::vector<std::string>{r + "/B.java", r + "/a.java", r + "/b.java",
                                             r + "/b/Z.java", r + "/b/a.java", r + "/b/a/x.java",
                                             r + "/\xef\xbf\xbd.java"}));
}

// Builds root/d/d/.../d (depth levels) with openat, since the path outgrows PATH_MAX.
void make_chain(const std::string& root, size_t depth, const char* leaf_file) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (size_t i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    // The child is opened before its parent is closed, so at most two levels are open at a time,
    // and each call takes a single name however deep the chain is.
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int file = ::openat(fd, leaf_file, O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
}

// Removes the chain level by level from the top: each level's child moves up and replaces it.
void remove_chain(const std::string& root, const char* leaf_file) {
  int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  for (;;) {
    // Fails once no level is left, which ends the loop.
    int d = ::openat(top, "d", O_RDONLY | O_DIRECTORY);
    if (d < 0) break;
    ::unlinkat(d, leaf_file, 0);
    // Lifts the rest of the chain out to the top, which leaves this level empty so that it can be
    // removed. A chain d/d/d becomes "next" holding d/d's lower part, that is next/d, and then
    // d/d. At the deepest level there is no child to move, the rename fails, and the loop stops
    // after removing that level.
    const bool more = ::renameat(d, "d", top, "next") == 0;
    ::close(d);
    ASSERT_EQ(::unlinkat(top, "d", AT_REMOVEDIR), 0);
    if (!more) break;
    ASSERT_EQ(::renameat(top, "next", top, "d"), 0);
  }
  ::close(top);
}

TEST(Warmup, TenThousandDeepChainFinishes) {
  TempDir tree;
  constexpr size_t kDepth = 10000;
  make_chain(tree.path(), kDepth, "Bottom.java");
  // The path is 20012 bytes longer than the root: 10000 times "/d" plus the 12 of "/Bottom.java".
  std::string expected = tree.path();
  for (size_t i = 0; i < kDepth; ++i) expected += "/d";
  expected += "/Bottom.java";
  ASSERT_GT(expected.size(), static_cast<size_t>(PATH_MAX));

  ServiceState state;

  Client client(state);
  EXPECT_EQ(changed(client, tree.path()), Json{expected});
  EXPECT_EQ(changed(client, tree.path()), Json::array());
  EXPECT_EQ(resolve_language(Json::object(), tree.path()), "java");
  // Must run before the TempDir is destroyed, as its cleanup uses a recursive iterator and full
  // paths, neither of which suits a chain this deep.
  remove_chain(tree.path(), "Bottom.java");
}

// The iterator's own descriptor is counted too, but equally in each call, so it cancels out when
// two results are compared.
size_t open_descriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(Warmup, DeepBushyTreeNeedsFewDescriptors) {
  TempDir tree;
  constexpr int kDepth = 300;
  std::map<std::string, uint64_t> expected;
  std::string prefix;  // the chain below the root
  for (int i = 0; i < kDepth; ++i) {
    // Names differ per level, so the listing order of the chain among its siblings varies.
    const std::string n = std::to_string(i);
    for (const std::string& f :
         {std::string("L.java"), "a" + n + "/F.java", "b" + n + "/F.java", "c" + n + "/x/F.java"}) {
      const std::string path = tree.write(prefix + f, "");
      // Each level has its own time, so a file recorded with the time of another level would be
      // noticed.
      set_mtime(path, 1600000000 + i);
      expected[path] = 1600000000 + static_cast<uint64_t>(i);
    }
    // The names add up to about 1400 bytes over 300 levels, which keeps full paths usable here,
    // unlike in the chain test.
    prefix += "d" + n + "/";
  }
  // Frames with siblings still to visit would each hold a descriptor without a bound.
  const size_t open_before = open_descriptors();
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit lowered = limit;
  // Leaves room for 48 more descriptors, far fewer than the 300 levels. Only the soft limit is
  // lowered, so an ordinary user can raise it again.
  lowered.rlim_cur = open_before + 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  WarmupSnapshot scan;
  Status scanned = collect_java_files(tree.path(), scan);
  // Restored before the scan result is asserted, since a failed ASSERT returns at once and would
  // leave the low limit in force for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(scanned.ok()) << scanned.error().display();
  const auto snapshot = as_map(scan);
  // Catches surplus entries; the loop below catches missing paths and wrong times.
  EXPECT_EQ(snapshot.size(), expected.size());
  size_t differences = 0;
  for (const auto& [path, seconds] : expected) {
    auto it = snapshot.find(path);
    if (it != snapshot.end() && it->second == seconds) continue;
    // Up to 1200 files could differ, so only the first three are named and the rest are just
    // counted.
    if (++differences <= 3) ADD_FAILURE() << "missing or wrong: " << path;
  }
  EXPECT_EQ(differences, 0u);
  // The scan must have closed all it opened.
  EXPECT_EQ(open_descriptors(), open_before);
}

}  // namespace
}  // namespace kivo::adapter
