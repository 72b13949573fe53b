/*
 * Runs the logger with its output redirected and compares what arrives, including stream choice,
 * colours, device labels and whole lines under concurrency. Tests hand a lambda to capture_output
 * and read both streams back from the result; the timestamp differs from run to run, so it is
 * matched by pattern or cut off before the comparison. Automatic colour depends on the kind of
 * stream, so those tests direct the output to a pseudo-terminal instead. The debug switch and
 * colour mode are shared by the process and must be set before the captured call, while the device
 * label belongs to one thread.
 */
#include "frame/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "frame/capture.h"

namespace kovra {
namespace {

using testing::capture_output;
using testing::Captured;
using testing::ScopedEnv;

// A raw string, so its backslashes are single, while the ordinary literals appended to it need
// double ones. It accepts, for example, 2026-03-01T12:00:05.042Z.
constexpr const char* kTimestamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";

// Restores the logger's process-wide switches after each test.
class LogTest : public ::testing::Test {
 protected:
  // Colour starts switched off so that plain comparisons do not depend on the environment or on
  // where the output goes. Tests about colour set their own mode afterwards.
  void SetUp() override {
    log_debug_enabled = false;
    log_color_mode = ColorMode::kNever;
  }
  void TearDown() override {
    log_debug_enabled = false;
    log_color_mode = ColorMode::kAuto;
  }
};

// Everything after the timestamp, which is checked separately.
std::string without_timestamp(const std::string& line) {
  const size_t space = line.find(' ');
  // The space itself is kept, which is why expected texts begin with " level=". A line without a
  // space, such as empty output, comes back whole.
  return space == std::string::npos ? line : line.substr(space);
}

TEST_F(LogTest, LineFormatToTheByte) {
  const auto before = std::chrono::system_clock::now();
  Captured c = capture_output([] { log_line(LogLevel::kInfo, "pool", "connected host=a.example port=3333", "0:RTX"); });
  const auto after = std::chrono::system_clock::now();

  // regex_match has to cover the whole output, so a second line or a missing final newline fails
  // the test.
  EXPECT_TRUE(std::regex_match(c.out, std::regex(std::string(kTimestamp) +
      " level=INFO ver=1\\.8\\.6 gpu=0:RTX component=pool connected host=a\\.example port=3333\n")))
      << c.out;
  EXPECT_EQ(c.err, "");
  // The timestamp is the wall clock at the time of the call, in UTC, truncated to ms.
  const std::string stamp = c.out.substr(0, c.out.find(' '));
  // Comparing as text works because the fields have fixed widths and run from year to millisecond,
  // so text order is time order. All three times are cut to milliseconds alike, so the bounds also
  // hold when they fall within the same one.
  EXPECT_GE(stamp, iso_timestamp_utc(before));
  EXPECT_LE(stamp, iso_timestamp_utc(after));
}

TEST_F(LogTest, TimestampIsUtcWithTruncatedMilliseconds) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1772366405LL * 1000000000 + 42000000, "2026-03-01T12:00:05.042Z"},
      {951868799LL * 1000000000 + 999999999, "2000-02-29T23:59:59.999Z"},  // never rounds up
      {951868799LL * 1000000000 + 7000001, "2000-02-29T23:59:59.007Z"},
  };
  for (const auto& tc : cases) {
    // The cast is needed because the tick of system_clock is up to the implementation and may be
    // coarser than a nanosecond.
    EXPECT_EQ(iso_timestamp_utc(system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
                  nanoseconds(tc.ns)))),
              tc.text);
  }
}

TEST_F(LogTest, LevelsChooseTheStreamAndDebugNeedsTheSwitch) {
  struct {
    LogLevel level;
    bool debug_on;
    const char* word;
    bool to_out;
    bool written;
  } cases[] = {
      {LogLevel::kDebug, false, "DEBUG", true, false},
      {LogLevel::kDebug, true, "DEBUG", true, true},
      {LogLevel::kInfo, false, "INFO", true, true},
      {LogLevel::kWarn, false, "WARN", false, true},
      {LogLevel::kError, false, "ERROR", false, true},
  };
  for (const auto& tc : cases) {
    log_debug_enabled = tc.debug_on;
    Captured c = capture_output([&] { log_line(tc.level, "gemm", "event key=1", "system"); });
    // A suppressed line expects an empty string, and the stream is then compared untouched, so
    // even a lone timestamp or newline would fail.
    const std::string expected =
        tc.written ? std::string(" level=") + tc.word + " ver=1.8.6 gpu=system component=gemm event key=1\n" : "";
    const std::string& hit = tc.to_out ? c.out : c.err;
    const std::string& other = tc.to_out ? c.err : c.out;
    EXPECT_EQ(tc.written ? without_timestamp(hit) : hit, expected) << tc.word << " debug=" << tc.debug_on;
    EXPECT_EQ(other, "") << tc.word;
  }
}

TEST_F(LogTest, LogInfoIsAnInfoLine) {
  Captured c = capture_output([] { log_info("miner", "starting profile_m=1", "system"); });
  EXPECT_EQ(without_timestamp(c.out), " level=INFO ver=1.8.6 gpu=system component=miner starting profile_m=1\n");
}

TEST_F(LogTest, AlwaysColoursLevelComponentAndEventWordsEvenIntoAFile) {
  log_color_mode = ColorMode::kAlways;
  Captured c = capture_output([] {
    log_line(LogLevel::kInfo, "pool", "connected host=h", "system");
    log_line(LogLevel::kError, "cli", "error=\"x\"", "system");
  });
  // The escapes wrap just the word, never the key before it: "level=" and "component=" stay plain,
  // and a reset follows each coloured word. The label and host=h get no colour.
  EXPECT_EQ(without_timestamp(c.out),
            " level=\033[32mINFO\033[0m ver=1.8.6 gpu=system component=\033[34;1mpool\033[0m "
            "\033[32;1mconnected\033[0m host=h\n");
  EXPECT_EQ(without_timestamp(c.err),
            " level=\033[31;1mERROR\033[0m ver=1.8.6 gpu=system component=\033[37mcli\033[0m error=\"x\"\n");
}

TEST_F(LogTest, NeverWritesNoEscapeCharacter) {
  log_color_mode = ColorMode::kNever;
  Captured c = capture_output([] {
    // Without the switch no debug line would be written, and the search for escapes would say
    // nothing about that level.
    log_debug_enabled = true;
    for (auto level : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
      log_line(level, "share", "found_candidate submitted dropped", "system");
    }
  });
  EXPECT_EQ(c.out.find('\033'), std::string::npos);
  EXPECT_EQ(c.err.find('\033'), std::string::npos);
  // Guards against passing on empty output. The words searched for are ones that component share
  // does colour in the other modes.
  EXPECT_NE(c.out.find("found_candidate submitted dropped"), std::string::npos);
}

TEST_F(LogTest, LevelAndComponentColours) {
  log_color_mode = ColorMode::kAlways;
  log_debug_enabled = true;
  const struct {
    LogLevel level;
    const char* seq;
  } levels[] = {{LogLevel::kDebug, "\033[2;37mDEBUG"},
                {LogLevel::kInfo, "\033[32mINFO"},
                {LogLevel::kWarn, "\033[33mWARN"},
                {LogLevel::kError, "\033[31;1mERROR"}};
  for (const auto& tc : levels) {
    Captured c = capture_output([&] { log_line(tc.level, "cli", "m", "system"); });
    // The levels go to different streams, so both are joined before the search. Including the
    // reset and " ver=" shows that the colour ends right after the word.
    EXPECT_NE((c.out + c.err).find(std::string("level=") + tc.seq + "\033[0m ver="), std::string::npos) << tc.seq;
  }
  const struct {
    const char* component;
    const char* seq;
  } components[] = {{"pool", "\033[34;1m"},  {"cuda", "\033[35m"},  {"share", "\033[36;1m"},
                    {"miner", "\033[35;1m"}, {"proof", "\033[36m"},  {"gemm", "\033[37m"},
                    {"cli", "\033[37m"},     {"jackpot_verify", "\033[37m"}, {"poolx", "\033[37m"}};
  // Names must match in full: "poolx" does not get the colour of "pool" but the plain \033[37m,
  // like any other unlisted name in the table.
  for (const auto& tc : components) EXPECT_EQ(log_component_color(tc.component), tc.seq) << tc.component;
}

TEST_F(LogTest, EventWordsAreColouredPerComponentAsPlainSubstrings) {
  const struct {
    const char* component;
    const char* message;
    const char* expected;
  } cases[] = {
      {"share", "dropped reason=obsolete_job dropped",
       "\033[33;1mdropped\033[0m reason=obsolete_job \033[33;1mdropped\033[0m"},
      {"miner", "dropped reason=x", "dropped reason=x"},
      {"pool", "disconnected host=h", "dis\033[32;1mconnected\033[0m host=h"},
      {"pool", "connection_lost phase=read", "\033[33;1mconnection_lost\033[0m phase=read"},
      {"share", "found_candidate rows=1 submitted submission_error",
       "\033[36;1mfound_candidate\033[0m rows=1 \033[32;1msubmitted\033[0m \033[31;1msubmission_error\033[0m"},
      {"miner", "status hashrate_th_s=1.5 share_equiv_th_s=2.0",
       "status \033[32;1mhashrate_th_s=\033[0m1.5 \033[36;1mshare_equiv_th_s=\033[0m2.0"},
      {"proof", "connected dropped", "connected dropped"},
      {"gemm", "", ""},
  };
  for (const auto& tc : cases) {
    // Words are replaced wherever they occur, even inside a longer word: for pool, "disconnected"
    // becomes "dis" followed by a coloured "connected". The component picks the word list, so
    // "dropped" is coloured for share, twice if it occurs twice, but not for miner or proof.
    EXPECT_EQ(colorize_log_message(tc.component, tc.message), tc.expected) << tc.component << ": " << tc.message;
  }
}

// A pseudo-terminal: writes to `slave` appear on a terminal; `master` reads them back.
struct Pty {
  // -1 means not open. The object owns both descriptors and closes them in its destructor, so it
  // must not be copied.
  int master = -1;
  int slave = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave side can be opened only after grantpt and unlockpt. A failure here leaves slave at
    // -1, so ok() is false and the tests skip; the destructor still closes a master that was
    // opened.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    if (name != nullptr) slave = open(name, O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  bool ok() const { return master >= 0 && slave >= 0; }
  std::string drain() const {
    std::string text;
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    // The slave stays open in this process, so the master sees no end of file. Instead, 50 ms
    // without new data ends the loop.
    while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
};

TEST_F(LogTest, AutoColoursOnlyATerminalStream) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  log_color_mode = ColorMode::kAuto;
  // NO_COLOR has to be absent here, not empty: the next test shows that an empty value already
  // turns automatic colour off.
  ScopedEnv no_color("NO_COLOR", nullptr);
  // Standard output on a terminal, standard error into a file.
  Captured c = capture_output(
      [] {
        log_line(LogLevel::kInfo, "pool", "connected", "system");
        log_line(LogLevel::kWarn, "pool", "connected", "system");
      },
      pty.slave, -1);
  const std::string terminal = pty.drain();
  // A substring is searched for because a terminal normally turns "\n" into "\r\n", so an exact
  // comparison of the line would fail.
  EXPECT_NE(terminal.find("level=\033[32mINFO\033[0m"), std::string::npos) << terminal;
  EXPECT_EQ(without_timestamp(c.err), " level=WARN ver=1.8.6 gpu=system component=pool connected\n");
}

TEST_F(LogTest, AutoWithEmptyNoColorWritesNoColourToATerminal) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  log_color_mode = ColorMode::kAuto;
  ScopedEnv no_color("NO_COLOR", "");
  capture_output([] { log_line(LogLevel::kInfo, "pool", "connected", "system"); }, pty.slave, pty.slave);
  const std::string terminal = pty.drain();
  EXPECT_NE(terminal.find("level=INFO ver=1.8.6 gpu=system component=pool connected"), std::string::npos)
      << terminal;
  EXPECT_EQ(terminal.find('\033'), std::string::npos);
}

TEST_F(LogTest, EmptyLabelMeansTheThreadsDeviceLabel) {
  std::string from_thread;
  std::thread worker([&] {
    device_label() = "1:NVIDIA GeForce RTX 4090";
    from_thread = without_timestamp(capture_output([] { log_info("miner", "x"); }).out);
  });
  // Joining first makes from_thread complete before it is read. The label set in the worker must
  // not show up in this thread, which still has "system".
  worker.join();
  EXPECT_EQ(from_thread, " level=INFO ver=1.8.6 gpu=1:NVIDIA GeForce RTX 4090 component=miner x\n");
  EXPECT_EQ(device_label(), "system");
  EXPECT_EQ(without_timestamp(capture_output([] { log_info("miner", "x"); }).out),
            " level=INFO ver=1.8.6 gpu=system component=miner x\n");
  EXPECT_EQ(without_timestamp(capture_output([] { log_info("miner", "x", "2:A100"); }).out),
            " level=INFO ver=1.8.6 gpu=2:A100 component=miner x\n");
}

TEST_F(LogTest, LinesOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string payload(700, 'p');  // long lines make a torn write likely if unguarded
  Captured c = capture_output([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        device_label() = std::to_string(t) + ":gpu";
        for (int i = 0; i < kLines; ++i) {
          // Even lines go to standard error and odd ones to standard output, so both streams are
          // written by all threads at once. No label is passed, so the one set above for the
          // thread is used.
          log_line(i % 2 ? LogLevel::kInfo : LogLevel::kWarn, "share", "submitted i=" + std::to_string(i) + " " + payload);
        }
      });
    }
    for (auto& t : threads) t.join();
  });
  const std::regex line(std::string(kTimestamp) +
                        " level=(INFO|WARN) ver=1\\.8\\.6 gpu=[0-7]:gpu component=share submitted i=\\d+");
  int count = 0;
  for (const std::string* stream : {&c.out, &c.err}) {
    size_t start = 0;
    while (start < stream->size()) {
      const size_t end = stream->find('\n', start);
      ASSERT_NE(end, std::string::npos);
      const std::string text = stream->substr(start, end - start);
      // Keeps the next subtraction from wrapping around: a line of 701 characters gives head 0, a
      // shorter one would give a huge unsigned value.
      ASSERT_GT(text.size(), payload.size());
      const size_t head = text.size() - payload.size() - 1;
      ASSERT_EQ(text.substr(head), " " + payload) << text.substr(0, 120);
      ASSERT_TRUE(std::regex_match(text.substr(0, head), line)) << text.substr(0, 120);
      ++count;
      start = end + 1;
    }
  }
  // 8 threads with 300 lines each make 2400 across both streams; together with the checks per
  // line, nothing was lost, torn or doubled.
  EXPECT_EQ(count, kThreads * kLines);
}

// A process ended by a signal (here _exit, which flushes nothing either) keeps every line it
// logged into a file.
TEST_F(LogTest, EachLineReachesAFileAtOnce) {
  char path[] = "/tmp/kovra-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Both streams share one open file and therefore one write position, so the second line lands
    // behind the first instead of over it.
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    log_line(LogLevel::kInfo, "miner", "first line");
    log_line(LogLevel::kWarn, "miner", "second line");
    // Leaves the child without returning into the test runner. Text still held in a stdio buffer
    // would be lost here.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::string text(4096, '\0');
  // The child moved the shared file position to the end, so the read names offset 0 itself. A
  // failed read gives -1, which becomes an empty text and fails the searches.
  text.resize(size_t(std::max<ssize_t>(0, pread(fd, text.data(), text.size(), 0))));
  close(fd);
  unlink(path);
  EXPECT_NE(text.find("component=miner first line\n"), std::string::npos) << text;
  EXPECT_NE(text.find("component=miner second line\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kovra
