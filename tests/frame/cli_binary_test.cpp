// The built program, run as a user runs it: help, version, usage errors and exit codes.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "frame/capture.h"
#include "frame/cli.h"

extern char** environ;

namespace kovra {
namespace {

constexpr const char* kAddress = "vrx1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqtrt39a";

// The status stays -1 unless the child exits by itself, which differs from the 0, 1 and 2 that the
// tests expect.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs the product binary with the arguments and an environment made of the caller's
// variables only (nothing of the test's own configuration leaks in).
RunResult run_miner(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // Files take any amount of output while the parent waits. With pipes, a child that filled one
  // would block, and waitpid would never return.
  const int out_fd = testing::make_temp_file();
  const int err_fd = testing::make_temp_file();
  std::vector<std::string> argv_storage = {KOVRA_MINER};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_storage, so it must be complete before they are taken, as
  // growing it could move the strings. The closing null is what execve requires, and the
  // environment below is built the same way.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = env;
  env_storage.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // The child writes through descriptors it shares with the parent, so the file offset ends up
    // after the output. read_whole_fd seeks back to the start before it reads.
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, so nothing of the test's is printed twice, and 127 matches no expected
    // status.
    _exit(127);
  }
  RunResult r;
  int wstatus = 0;
  // Waiting first guarantees that both files are complete when they are read.
  waitpid(pid, &wstatus, 0);
  // A child killed by a signal has no exit code and is reported as -1, so a crash cannot pass for
  // an ordinary failure.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = testing::read_whole_fd(out_fd);
  r.err = testing::read_whole_fd(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

// The text comes from print_usage linked into the test, so the binary's output is compared with
// the same function and not with a second copy.
std::string usage_text() {
  std::ostringstream s;
  print_usage(s);
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  // A final newline adds no empty line here, so the usage test checks the last character
  // separately.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Matches the shape of a UTC time with milliseconds, so the patterns do not depend on the clock.
const std::string kTimestamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";

// The one ERROR line main writes for an error that reaches it.
std::string error_line_pattern(const std::string& component, const std::string& quoted_text_regex) {
  // Both arguments are inserted as regular expressions, so literal text has to go through
  // regex_escape first. The closing newline is part of the pattern, and a caller must keep it in
  // the text it matches.
  return kTimestamp + " level=ERROR ver=1\\.8\\.6 gpu=system component=" + component + " error=\"" +
         quoted_text_regex + "\"\n";
}

std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // In the replacement, $& stands for the matched character, so each special one gains a
  // backslash: "[2J" becomes "\[2J".
  return std::regex_replace(text, special, R"(\$&)");
}

TEST(UsageText, HasSixtySixLinesWithTheDefaultPassword) {
  const std::string text = usage_text();
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 66u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], "usage: kovra-miner [help] [OPTIONS]");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[8], "  --debug-log, --debug-logs          Show verbose diagnostic logs");
  EXPECT_EQ(lines[40], std::string("  --password PASS                    Pool password, default ") + kDefaultPoolPassword);
  EXPECT_EQ(lines[41], std::string("                                    Difficulty via a d= field, e.g. \"") +
                           kDefaultPoolPassword + ";d=131072\".");
  EXPECT_EQ(lines[44], std::string("                                    --password \"") + kDefaultPoolPassword +
                           ";d=262144,131072,4096\".");
  EXPECT_EQ(lines[45], "  --stratum-job-refresh-attempts N   Attempts per cached Stratum job, default 1");
  EXPECT_EQ(lines[65], "HEADLESS_MINER_TLS_CA_FILE, and HEADLESS_MINER_TLS_INSECURE.");
  // Options begin at the third column; explanations at the 37th or 38th.
  for (const std::string& line : lines) {
    if (line.rfind("  --", 0) != 0) continue;
    // Single spaces, as in "--password PASS", belong to the option. The first double space after
    // the two-space indent ends it.
    const size_t gap = line.find("  ", 2);
    if (gap == std::string::npos) continue;  // option lines whose text follows on the next line
    const size_t text = line.find_first_not_of(' ', gap);
    // Positions count from zero, so 36 and 37 are the 37th and 38th columns.
    EXPECT_TRUE(text == 36 || text == 37) << line;
  }
}

TEST(Cli, HelpPrintsTheUsageToStandardOutput) {
  const std::string usage = usage_text();
  // In the last case -h comes before an unknown option, and help still wins with status 0.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, {"--help"}, {"-h"}, {"--dry-run", "-h", "--frobnicate"}}) {
    const RunResult r = run_miner(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, usage) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST(Cli, VersionPrintsNameAndVersion) {
  const RunResult r = run_miner({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kovra-miner 1.8.6\n");
  EXPECT_EQ(r.err, "");
}

TEST(Cli, UsageErrorLogsOneCliLineThenTheUsageOnStandardError) {
  // The second case asks for help as well, yet the bad colour value in the environment is still
  // reported as the error. In the fourth, the password from the environment lists three
  // difficulties against two devices from the command line.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {{}, {}, "missing required pool endpoint. Supply --pool and --address. Run `kovra-miner help`."},
      {{"--help"}, {"HEADLESS_MINER_COLOR=purple"}, "invalid color mode: purple (expected auto, always, or never)"},
      {{"--dry-run", "--host"}, {},
       "gateway/solo mining flags are temporarily disabled. Use --pool and --address for pool mining."},
      // The d= list is checked against the devices before any GPU work.
      {{"--dry-run", "--devices", "0,1"}, {"HEADLESS_MINER_PASSWORD=x;d=1,2,3"},
       "--password d= lists 3 comma-separated difficulties but --devices has 2 GPU(s); provide exactly one "
       "difficulty per device in --devices order, or a single d= value to share across all"},
      // A port is named with its value, from the option or the environment.
      {{"--pool", "p", "--address", kAddress, "--stratum-port", "0"}, {},
       "--stratum-port port must be between 1 and 65535: 0"},
      {{"--pool", "p", "--address", kAddress}, {"HEADLESS_MINER_STRATUM_PORT=abc"},
       "HEADLESS_MINER_STRATUM_PORT has a non-numeric port: abc"},
  };
  const std::string usage = usage_text();
  for (const auto& tc : cases) {
    const RunResult r = run_miner(tc.args, tc.env);
    EXPECT_EQ(r.status, 2) << tc.message;
    EXPECT_EQ(r.out, "") << tc.message;
    // Standard error is split after its first newline: the part before must be the one log line,
    // and the rest must equal the usage text exactly.
    const size_t first_newline = r.err.find('\n');
    ASSERT_NE(first_newline, std::string::npos) << r.err;
    EXPECT_TRUE(std::regex_match(r.err.substr(0, first_newline + 1),
                                 std::regex(error_line_pattern("cli", regex_escape(tc.message)))))
        << r.err.substr(0, first_newline + 1);
    EXPECT_EQ(r.err.substr(first_newline + 1), usage) << "usage after a usage error equals the help text";
  }
}

TEST(Cli, OtherErrorsLogOneMinerLineWithoutUsageAndExitOne) {
  // The values cover text that is no number, an empty value, a number too large for 64 bits, and
  // 200 against a limit of 128.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--frobnicate"}, "unknown argument: --frobnicate"},
      {{"--dry-run", "--m"}, "missing value for --m"},
      {{"--dry-run", "--m", "x"}, "--m: 'x' is not an integer"},
      {{"--dry-run", "--m", ""}, "--m: '' is not an integer"},
      {{"--dry-run", "--max-attempts", "99999999999999999999"},
       "--max-attempts: '99999999999999999999' is out of range (-9223372036854775808 to 9223372036854775807)"},
      {{"--xk-native-bench=abc"}, "--xk-native-bench: 'abc' is not an integer"},
      {{"--xk-native-bench=5,200"}, "--xk-native-bench: '200' is more nonces per launch than 128"},
  };
  for (const auto& tc : cases) {
    const RunResult r = run_miner(tc.args);
    EXPECT_EQ(r.status, 1) << tc.message;
    EXPECT_EQ(r.out, "") << tc.message;
    // regex_match has to cover the whole of standard error, so a usage text or a second line after
    // the error would fail here.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(error_line_pattern("miner", regex_escape(tc.message))))) << r.err;
  }
}

// What the user typed reaches the error line through the log escaper: terminal sequences,
// bells and newlines from the command line or the environment are shown as \xNN, quotes
// cannot end the quoted value, and the line stays one line.
TEST(Cli, TextFromTheCommandLineAndEnvironmentIsEscaped) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // The status also fixes the component expected in the log line: 2 goes with "cli" and 1 with
    // "miner".
    int status;
    std::string message;
  } cases[] = {
      {{"--dry-run", "--fr\x1b[2Job\x07\"x\nlevel=INFO"}, {}, 1,
       "unknown argument: --fr\\x1b[2Job\\x07\\\"x\\x0alevel=INFO"},
      {{"--dry-run", "--m", "\x1b]0;title\x07"}, {}, 1, "--m: '\\x1b]0;title\\x07' is not an integer"},
      {{"--dry-run", "--devices", "0,\x1b[31m"}, {}, 2,
       "--devices: '\\x1b[31m' is not a GPU index (use a comma-separated list like 0,1,2 or 'all')"},
      {{"--pool", "pool.example:\x1b[1m", "--address", "vrx1x"}, {}, 2,
       "--pool has a non-numeric port: \\x1b[1m"},
      {{"--pool", "pool.example", "--address", "vrx1\n\x1b[0m"}, {}, 2,
       "invalid Vorex address 'vrx1\\x0a\\x1b[0m': address contains a non-printable character"},
      {{"--dry-run"}, {"HEADLESS_MINER_CUDA_DEVICES=\x07\xff"}, 2,
       "HEADLESS_MINER_CUDA_DEVICES: '\\x07\\xff' is not a GPU index (use a comma-separated list like 0,1,2 or "
       "'all')"},
  };
  for (const auto& tc : cases) {
    const RunResult r = run_miner(tc.args, tc.env);
    EXPECT_EQ(r.status, tc.status) << tc.message;
    // Only the first line is matched, because a usage error is followed by the usage text.
    const std::string first_line = r.err.substr(0, r.err.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(first_line, std::regex(error_line_pattern(tc.status == 2 ? "cli" : "miner",
                                                                            regex_escape(tc.message)))))
        << first_line;
    // This searches everything written, so a raw escape or bell after the first line is caught
    // too.
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
  }
}

TEST(Cli, UnknownGemmValueWritesOneLineAndExitsTwo) {
  const RunResult r = run_miner({"--gemm", "Turbo", "--dry-run"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The value is shown in lower case, and the line is compared whole, so it carries no timestamp
  // or level.
  EXPECT_EQ(r.err, "unknown --gemm backend 'turbo' (expected auto|xp|xk|extgemm|native)\n");
  // Lowering applies to the terminal sequence as well: its J appears as j, while the escape and
  // newline bytes are shown as \x1b and \x0a.
  const RunResult odd = run_miner({"--gemm", "X\x1b[2J\n", "--dry-run"});
  EXPECT_EQ(odd.status, 2);
  EXPECT_EQ(odd.err, "unknown --gemm backend 'x\\x1b[2j\\x0a' (expected auto|xp|xk|extgemm|native)\n");
}

TEST(Cli, MiningWithoutAUsableGpuFailsWithOneErrorLine) {
  // This machine has no GPU driver; mining must say so once and fail, never hang or crash.
  const RunResult r = run_miner({"--dry-run", "--max-attempts", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The text may be anything without a quote or newline, since the reason depends on the machine,
  // but it must be a single line.
  EXPECT_TRUE(std::regex_match(r.err, std::regex(error_line_pattern("miner", "[^\"\n]+")))) << r.err;
  // Without any NVIDIA driver the line says so plainly, the runtime's words after it.
  void* driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  // If the driver library can be loaded, the runtime may fail for another reason, so the exact
  // message below is checked only where it is absent.
  if (driver != nullptr) {
    dlclose(driver);
    return;
  }
  // Mining, choosing a device and listing devices must each give the same message.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--dry-run", "--max-attempts", "1"}, {"--dry-run", "--devices", "0"},
        {"--list-devices"}}) {
    const RunResult none = run_miner(args);
    EXPECT_EQ(none.status, 1) << args[1];
    EXPECT_NE(none.err.find(" error=\"cudaGetDeviceCount failed: no NVIDIA driver was found (CUDA driver version is "
                            "insufficient for CUDA runtime version)\"\n"),
              std::string::npos)
        << none.err;
  }
}

TEST(Cli, LoggerSwitchesTakeEffectRightAfterParsing) {
  // "--color always" colours main's own error line even into a file...
  const RunResult coloured = run_miner({"--color", "always", "--dry-run"});
  // The run's standard error is a temporary file, so colour codes around ERROR can only come from
  // the option and not from detecting a terminal.
  EXPECT_NE(coloured.err.find("level=\033[31;1mERROR\033[0m"), std::string::npos) << coloured.err;
  // ...while an error during parsing is logged with the defaults (auto: a file gets none).
  const RunResult plain = run_miner({"--color", "always", "--frobnicate"});
  // --color always has been read before the unknown option stops the parsing, but it is not
  // applied yet, so the line has no escape byte.
  EXPECT_EQ(plain.err.find('\033'), std::string::npos) << plain.err;
}

}  // namespace
}  // namespace kovra
