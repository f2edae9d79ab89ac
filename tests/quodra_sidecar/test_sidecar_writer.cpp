// The sidecar file and the manifest on a real file system, including real
// failures: a missing directory, a symbolic link in the way, a file-size
// limit hit mid-write, a directory where the final file should go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "quodra_sidecar/json.hpp"
#include "quodra_sidecar/writer.hpp"
#include "sidecar_testing.hpp"

namespace {

namespace v0 = quodra::v0;
namespace fs = std::filesystem;
using quodra_sidecar::error::SidecarError;
using quodra_sidecar::testing::read_file;
using quodra_sidecar::testing::TempDir;
using quodra_sidecar::testing::write_file;
using quodra_sidecar::writer::ManifestWriter;
using quodra_sidecar::writer::write_sidecar;

v0::Sidecar sample(const std::string& id, const std::string& task = "pick") {
  v0::Sidecar s;
  s.set_sidecar_version(1);
  s.set_episode_id(id);
  s.set_robot_id("robot-1");
  s.set_cell_id("cell-1");
  s.set_task(task);
  s.set_t_start_unix_ns(1'700'000'000'123'456'789);
  s.set_outcome(v0::TERMINAL_OUTCOME_SUCCESS);
  return s;
}

// What the owner of the recording does when an episode's record closes:
// the manifest line only for a sidecar that was written.
std::expected<fs::path, SidecarError> record(const fs::path& dir, ManifestWriter& manifest,
                                             const v0::Sidecar& s) {
  auto path = write_sidecar(dir, s);
  if (!path) return path;
  if (auto r = manifest.append(s, *path); !r) return std::unexpected(r.error());
  return path;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Files may grow to `bytes` while this lives; a write past it fails with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

TEST(SidecarWriter, WritesAtomicallyAndReplaces) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  auto first = write_sidecar(dir.path(), sample("ep-1", "first"));
  ::umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, dir.path() / "ep-1.sidecar.json");
  EXPECT_EQ(read_file(*first), *quodra_sidecar::json::sidecar_to_json(sample("ep-1", "first")) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto again = write_sidecar(dir.path(), sample("ep-1", "second"));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(read_file(*again).find(R"("task":"second")"), std::string::npos);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ep-1.sidecar.json"});
}

TEST(SidecarWriter, RefusedRecordsCreateNothing) {
  TempDir dir;
  const fs::path inner = dir / "rec";
  fs::create_directory(inner);
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"", "invalid sidecar record: sidecar has an empty episode_id"},
      {"../escaped", R"(invalid sidecar record: sidecar episode_id "../escaped" is not a plain file name)"},
      {"a/b", R"(invalid sidecar record: sidecar episode_id "a/b" is not a plain file name)"},
      {std::string("a\0b", 3), R"(invalid sidecar record: sidecar episode_id "a\0b" is not a plain file name)"},
  };
  for (const auto& c : cases) {
    auto r = write_sidecar(inner, sample(c.id));
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_TRUE(r.error().is<SidecarError::InvalidRecord>());
    EXPECT_EQ(r.error().display(), c.want);
  }
  EXPECT_TRUE(names_in(inner).empty());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"rec"});
}

TEST(SidecarWriter, FailuresLeaveTheFinalFileAndTheManifestAlone) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& dir)> arrange;  // before the write
    std::function<std::unique_ptr<FileSizeLimit>()> limit;
    std::string want_error;
    bool temp_stays;
  };
  const std::string old_content = "old sidecar\n";
  const Case cases[] = {
      {"a symbolic link where the temporary file goes is not followed",
       [](const fs::path& dir) {
         write_file(dir / "victim", "victim\n");
         fs::create_symlink(dir / "victim", dir / "ep.sidecar.json.tmp");
       },
       nullptr, "io: Too many levels of symbolic links (os error 40)", true},
      {"the file-size limit is hit while writing",
       [](const fs::path&) {},
       [] { return std::make_unique<FileSizeLimit>(40); },
       "io: File too large (os error 27)", true},
      {"the final name is taken by a directory",
       [](const fs::path& dir) {
         fs::remove(dir / "ep.sidecar.json");
         fs::create_directory(dir / "ep.sidecar.json");
         write_file(dir / "ep.sidecar.json" / "keep", "x");
       },
       nullptr, "io: Is a directory (os error 21)", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto manifest = ManifestWriter::open(dir.path());
    ASSERT_TRUE(manifest.has_value());
    write_file(dir / "ep.sidecar.json", old_content);
    c.arrange(dir.path());
    std::expected<fs::path, SidecarError> r;
    {
      auto limit = c.limit ? c.limit() : nullptr;
      r = record(dir.path(), *manifest, sample("ep", std::string(200, 't')));
    }
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_TRUE(r.error().is<SidecarError::Io>()) << c.label;
    EXPECT_EQ(r.error().display(), c.want_error) << c.label;
    EXPECT_EQ(read_file(dir / "manifest.jsonl"), "") << c.label;
    if (fs::is_directory(dir / "ep.sidecar.json")) {
      EXPECT_EQ(read_file(dir / "ep.sidecar.json" / "keep"), "x") << c.label;
    } else {
      EXPECT_EQ(read_file(dir / "ep.sidecar.json"), old_content) << c.label;
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / "ep.sidecar.json.tmp")), c.temp_stays) << c.label;
    if (fs::exists(dir / "victim")) {
      EXPECT_EQ(read_file(dir / "victim"), "victim\n") << c.label;
    }
  }
}

TEST(SidecarWriter, MissingDirectory) {
  TempDir dir;
  auto r = write_sidecar(dir / "absent", sample("ep"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SidecarError::io(ENOENT));
  auto m = ManifestWriter::open(dir / "absent");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().display(), "io: No such file or directory (os error 2)");
}

TEST(Manifest, LinesAreExact) {
  TempDir dir;
  {
    auto m = ManifestWriter::open(dir.path());
    ASSERT_TRUE(m.has_value());
    auto p1 = record(dir.path(), *m, sample("ep-1"));
    ASSERT_TRUE(p1.has_value()) << p1.error().display();

    v0::Sidecar odd = sample("ep-2", std::string("say \"hi\"\\\n\t\x01 caf\xc3\xa9", 18));
    odd.set_outcome(v0::TERMINAL_OUTCOME_UNSPECIFIED);
    odd.set_t_start_unix_ns(-42);
    odd.set_robot_id("");
    ASSERT_TRUE(record(dir.path(), *m, odd).has_value());

    v0::Sidecar unknown = sample("ep-3");
    unknown.set_outcome(static_cast<v0::TerminalOutcome>(42));
    unknown.set_t_start_unix_ns(0);
    ASSERT_TRUE(m->append(unknown, fs::path("/rec/\xff\xe2\x82/x\xf0\x9f.sidecar.json")).has_value());

    // The same id again replaces its sidecar and adds a second line.
    ASSERT_TRUE(record(dir.path(), *m, sample("ep-1")).has_value());
  }
  const std::string d = dir.path().string();
  const std::string want =
      R"({"cellId":"cell-1","episodeId":"ep-1","outcome":"TERMINAL_OUTCOME_SUCCESS","path":")" + d +
      R"(/ep-1.sidecar.json","robotId":"robot-1","tStartUnixNs":"1700000000123456789","task":"pick"})"
      "\n"
      R"({"cellId":"cell-1","episodeId":"ep-2","outcome":"TERMINAL_OUTCOME_UNSPECIFIED","path":")" + d +
      R"(/ep-2.sidecar.json","robotId":"","tStartUnixNs":"-42","task":"say \"hi\"\\\n\t\u0001 café"})"
      "\n"
      R"({"cellId":"cell-1","episodeId":"ep-3","outcome":"TERMINAL_OUTCOME_UNSPECIFIED",)"
      R"("path":"/rec/��/x�.sidecar.json","robotId":"robot-1","tStartUnixNs":"0","task":"pick"})"
      "\n"
      R"({"cellId":"cell-1","episodeId":"ep-1","outcome":"TERMINAL_OUTCOME_SUCCESS","path":")" + d +
      R"(/ep-1.sidecar.json","robotId":"robot-1","tStartUnixNs":"1700000000123456789","task":"pick"})"
      "\n";
  EXPECT_EQ(read_file(dir / "manifest.jsonl"), want);
}

TEST(Manifest, OutcomeNamesAndLossyText) {
  using quodra_sidecar::writer::outcome_name;
  using quodra_sidecar::writer::utf8_lossy;
  const std::pair<int, const char*> outcomes[] = {
      {0, "TERMINAL_OUTCOME_UNSPECIFIED"}, {1, "TERMINAL_OUTCOME_SUCCESS"},
      {2, "TERMINAL_OUTCOME_FAILURE"},     {3, "TERMINAL_OUTCOME_ABORT"},
      {4, "TERMINAL_OUTCOME_ABORTED_RETAKE"}, {5, "TERMINAL_OUTCOME_UNSPECIFIED"},
      {-1, "TERMINAL_OUTCOME_UNSPECIFIED"},
  };
  for (const auto& [v, name] : outcomes) EXPECT_EQ(outcome_name(v), name) << v;
  // One U+FFFD per maximal ill-formed subsequence.
  const std::pair<std::string, std::string> texts[] = {
      {"plain é", "plain é"},
      {"\xff", "\xef\xbf\xbd"},
      {"a\xe2\x82z", "a\xef\xbf\xbdz"},                    // a 3-byte sequence cut short
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},                    // cut short at the end
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate: three bytes, three marks
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},            // overlong
      {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : texts) EXPECT_EQ(utf8_lossy(in), out);
}

std::string line_for(const std::string& id) {
  return R"({"cellId":"cell-1","episodeId":")" + id +
         R"(","outcome":"TERMINAL_OUTCOME_SUCCESS","path":")" + id +
         R"(.sidecar.json","robotId":"robot-1","tStartUnixNs":"1700000000123456789","task":"pick"})"
         "\n";
}

// Runs `f` in a child process whose files may grow to `bytes` (SIGXFSZ
// ignored there, so a write past the limit fails with EFBIG); returns the
// child's exit status: `f`'s result.
int in_child_with_file_limit(rlim_t bytes, const std::function<int()>& f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(f());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// 0: the append failed with EFBIG; 1: it succeeded; 2: another error.
int append_expecting_efbig(ManifestWriter& m, const std::string& id) {
  auto r = m.append(sample(id), id + ".sidecar.json");
  if (r.has_value()) return 1;
  return r.error() == SidecarError::io(EFBIG) ? 0 : 2;
}

TEST(Manifest, ExistingLinesKeptAndCutLinesNotJoined) {
  TempDir dir;
  // A process that died mid-line left the manifest without a final line feed.
  const std::string before = R"({"episodeId":"earlier"})" "\n" R"({"episodeId":"cut sh)";
  write_file(dir / "manifest.jsonl", before);
  auto m = ManifestWriter::open(dir.path());
  ASSERT_TRUE(m.has_value());

  // A file-size limit cuts an append short (its line feed for the cut line
  // and part of its own line got in): the append fails and the file is cut
  // back to where its line began.
  EXPECT_EQ(in_child_with_file_limit(before.size() + 10, [&] { return append_expecting_efbig(*m, "x"); }), 0);
  EXPECT_EQ(read_file(dir / "manifest.jsonl"), before);

  ASSERT_TRUE(m->append(sample("a"), "a.sidecar.json").has_value());
  const std::string content = before + "\n" + line_for("a");
  ASSERT_EQ(read_file(dir / "manifest.jsonl"), content);

  // Cut short again after whole lines: no fragment, and the lines after it
  // follow on.
  EXPECT_EQ(in_child_with_file_limit(content.size() + 10, [&] { return append_expecting_efbig(*m, "b"); }), 0);
  EXPECT_EQ(read_file(dir / "manifest.jsonl"), content);
  ASSERT_TRUE(m->append(sample("c"), "c.sidecar.json").has_value());
  ASSERT_TRUE(m->append(sample("d"), "d.sidecar.json").has_value());
  EXPECT_EQ(read_file(dir / "manifest.jsonl"), content + line_for("c") + line_for("d"));
}

// Another writer's append made while `m` holds the manifest: refused at
// once (no wait allowed), writing nothing. 0 when so.
int refused_meanwhile(ManifestWriter& other, const fs::path& file) {
  const std::string before = read_file(file);
  auto r = other.append(sample("meanwhile"), "meanwhile.sidecar.json");
  if (r.has_value()) return 3;
  if (r.error() != SidecarError::io(EWOULDBLOCK)) return 4;
  return read_file(file) == before ? 0 : 5;
}

// Two writers of one manifest (two sessions of one process: two open
// files): while one checks the tail, writes and cuts back, the other cannot
// come between; the one that comes after starts on a line of its own.
TEST(Manifest, WritersTakeTurnsAroundTheWriteAndTheCutBack) {
  struct Case {
    const char* label;
    std::string before;  // the manifest when both open it
    rlim_t limit_over;   // 0: no limit; else the first writer's file-size limit, bytes past `before`
    std::string want;    // after the first writer's append and then the second's
  };
  const std::string earlier = R"({"episodeId":"earlier"})" "\n";
  const std::string cut = R"({"episodeId":"cut sh)";
  const Case cases[] = {
      {"a whole line", earlier, 0, earlier + line_for("a") + line_for("b")},
      {"a line cut short by a file-size limit: cut back under the lock", earlier, 10, earlier + line_for("b")},
      {"after a line left cut short by a dead process", earlier + cut, 0,
       earlier + cut + "\n" + line_for("a") + line_for("b")},
      {"cut short behind a cut line: only its own bytes go", earlier + cut, 10,
       earlier + cut + "\n" + line_for("b")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir / "manifest.jsonl";
    write_file(file, c.before);
    auto a = ManifestWriter::open(dir.path());
    auto b = ManifestWriter::open(dir.path(), std::chrono::nanoseconds(0));
    ASSERT_TRUE(a.has_value() && b.has_value());
    int meanwhile = -1;
    a->set_after_write_for_tests([&] { meanwhile = refused_meanwhile(*b, file); });
    if (c.limit_over == 0) {
      ASSERT_TRUE(a->append(sample("a"), "a.sidecar.json").has_value()) << c.label;
      EXPECT_EQ(meanwhile, 0) << c.label;
    } else {
      // The child reports the other writer's attempt through its status.
      EXPECT_EQ(in_child_with_file_limit(c.before.size() + c.limit_over,
                                         [&] {
                                           if (append_expecting_efbig(*a, "a") != 0) return 1;
                                           return meanwhile == 0 ? 0 : 10 + meanwhile;
                                         }),
                0)
          << c.label;
    }
    ASSERT_TRUE(b->append(sample("b"), "b.sidecar.json").has_value()) << c.label;
    EXPECT_EQ(read_file(file), c.want) << c.label;
  }
}

// Whoever holds the manifest and never lets go costs each append its wait,
// and no more: the append writes nothing and says why; once the holder is
// gone, appends go on. A child forked while the lock is held shares it, and
// the holder's own release frees it for both.
TEST(Manifest, AHolderThatNeverLetsGoCostsOnlyTheWait) {
  struct Case {
    const char* label;
    std::function<std::function<void()>(const fs::path& file)> hold;  // returns the release
  };
  const auto lock_fd = [](int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  };
  const Case cases[] = {
      {"another open file of this process",
       [&](const fs::path& file) -> std::function<void()> {
         const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
         EXPECT_TRUE(fd >= 0 && lock_fd(fd));
         return [fd] { ::close(fd); };
       }},
      {"another process",
       [&](const fs::path& file) -> std::function<void()> {
         int locked[2], release[2];
         EXPECT_EQ(::pipe(locked), 0);
         EXPECT_EQ(::pipe(release), 0);
         const pid_t pid = ::fork();
         if (pid == 0) {
           ::close(release[1]);
           const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
           const char ok = fd >= 0 && lock_fd(fd) ? 'y' : 'n';
           (void)!::write(locked[1], &ok, 1);
           char x;
           (void)!::read(release[0], &x, 1);
           ::_exit(0);
         }
         ::close(locked[1]);
         ::close(release[0]);
         char ok = 'n';
         EXPECT_EQ(::read(locked[0], &ok, 1), 1);
         EXPECT_EQ(ok, 'y');
         ::close(locked[0]);
         return [pid, w = release[1]] {
           ::close(w);  // the child reads end-of-file and leaves
           int status = 0;
           ::waitpid(pid, &status, 0);
         };
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir / "manifest.jsonl";
    auto m = ManifestWriter::open(dir.path(), std::chrono::milliseconds(20));
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(m->append(sample("a"), "a.sidecar.json").has_value());
    auto release = c.hold(file);
    auto r = m->append(sample("b"), "b.sidecar.json");
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error(), SidecarError::io(EWOULDBLOCK)) << c.label;
    EXPECT_EQ(read_file(file), line_for("a")) << c.label;
    release();
    ASSERT_TRUE(m->append(sample("c"), "c.sidecar.json").has_value()) << c.label;
    EXPECT_EQ(read_file(file), line_for("a") + line_for("c")) << c.label;
  }

  // Forked while the lock is held: the child keeps the open file, not the
  // turn.
  TempDir dir;
  const fs::path file = dir / "manifest.jsonl";
  auto a = ManifestWriter::open(dir.path());
  auto b = ManifestWriter::open(dir.path(), std::chrono::nanoseconds(0));
  ASSERT_TRUE(a.has_value() && b.has_value());
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = -1;
  a->set_after_write_for_tests([&] {
    child = ::fork();
    if (child == 0) {
      ::close(release[1]);
      char x;
      (void)!::read(release[0], &x, 1);
      ::_exit(0);
    }
  });
  ASSERT_TRUE(a->append(sample("a"), "a.sidecar.json").has_value());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(b->append(sample("b"), "b.sidecar.json").has_value());
  EXPECT_EQ(read_file(file), line_for("a") + line_for("b"));
  ::close(release[0]);
  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

// A unix socket bound at `path`; its descriptor (closed by the caller).
int bound_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.native();
  if (fd < 0 || p.size() >= sizeof addr.sun_path) return -1;
  std::copy(p.begin(), p.end(), addr.sun_path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// Only a regular file (after symbolic links) is a manifest: anything else
// at its path is refused without blocking and is left as it was.
TEST(Manifest, OnlyARegularFileIsOpened) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& file)> arrange;
    int os_error;  // 0: opened
  };
  std::vector<int> sockets;
  const Case cases[] = {
      {"missing: created", [](const fs::path&) {}, 0},
      {"a link to a regular file", [](const fs::path& file) {
         write_file(file.parent_path() / "real", "");
         fs::create_symlink(file.parent_path() / "real", file);
       }, 0},
      {"a directory", [](const fs::path& file) { fs::create_directory(file); }, EISDIR},
      {"a FIFO with no reader", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, EINVAL},
      {"a link to /dev/null", [](const fs::path& file) { fs::create_symlink("/dev/null", file); }, EINVAL},
      {"a socket", [&](const fs::path& file) {
         const int fd = bound_socket(file);
         ASSERT_GE(fd, 0);
         sockets.push_back(fd);
       }, EINVAL},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir / "manifest.jsonl";
    c.arrange(file);
    auto m = ManifestWriter::open(dir.path());
    if (c.os_error == 0) {
      ASSERT_TRUE(m.has_value()) << c.label << ": " << m.error().display();
      ASSERT_TRUE(m->append(sample("a"), "a.sidecar.json").has_value()) << c.label;
      EXPECT_EQ(read_file(file), line_for("a")) << c.label;
    } else {
      ASSERT_FALSE(m.has_value()) << c.label;
      EXPECT_EQ(m.error(), SidecarError::io(c.os_error)) << c.label;
    }
  }
  for (const int fd : sockets) ::close(fd);
}

// What a FIFO at `path` holds for a reader (nothing for anything else).
std::string waiting_in_fifo(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return "";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// Each append goes to the file at the manifest's path, whatever happened to
// the one opened before; when that path cannot be opened, the append says so.
TEST(Manifest, AppendsFollowTheManifestPath) {
  TempDir dir;
  const fs::path rec = dir / "rec";
  const fs::path file = rec / "manifest.jsonl";
  fs::create_directory(rec);
  auto m = ManifestWriter::open(rec);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->append(sample("a"), "a.sidecar.json").has_value());
  ASSERT_EQ(read_file(file), line_for("a"));

  struct Case {
    const char* label;
    std::function<void()> arrange;
    int os_error;      // 0: the append succeeds
    std::string want;  // the manifest afterwards (when it is a file)
  };
  const Case cases[] = {
      {"the manifest deleted", [&] { fs::remove(file); }, 0, line_for("e")},
      {"the directory removed and made again",
       [&] {
         fs::remove_all(rec);
         fs::create_directory(rec);
       },
       0, line_for("e")},
      {"another file renamed over the manifest, ending in a cut line",
       [&] {
         write_file(dir / "other", "{\"cut");
         fs::rename(dir / "other", file);
       },
       0, "{\"cut\n" + line_for("e")},
      {"the directory removed", [&] { fs::remove_all(rec); }, ENOENT, ""},
      {"a directory where the manifest was",
       [&] {
         fs::create_directory(rec);
         fs::create_directory(file);
       },
       EISDIR, ""},
      {"a FIFO with no reader where the manifest was",
       [&] {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       EINVAL, ""},
      {"the manifest back", [&] { fs::remove(file); }, 0, line_for("e")},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = m->append(sample("e"), "e.sidecar.json");
    if (c.os_error == 0) {
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().display();
      EXPECT_EQ(read_file(file), c.want) << c.label;
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), SidecarError::io(c.os_error)) << c.label;
      // Nor did the line go to what stands there instead.
      EXPECT_EQ(waiting_in_fifo(file), "") << c.label;
    }
  }
  EXPECT_EQ(names_in(rec), std::vector<std::string>{"manifest.jsonl"});
}

}  // namespace
