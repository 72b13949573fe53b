// The CPU proof modes: Base64 text, the proof self-test checked against values derived
// here, --proof-bench determinism, and the replay check on synthetic dumps.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>

#include "app/diagnostics.h"
#include "app/proof_bench.h"
#include "frame/config.h"
#include "frame/util.h"
#include "pool/target.h"
#include "pow/plain_proof_decoder.h"
#include "pow/pow_test_util.h"
#include "pow/transcript.h"

namespace kovra {
namespace {

using namespace testing;

// Runs the CPU proof modes in-process and through the miner binary, and compares what they print
// with values worked out here. The proof tests capture stdout, decode or parse it, and check
// chunks, siblings, roots and sizes against fixed input formulas. The replay tests write a small
// synthetic dump into a fresh temporary directory, run the check on it, and read its stderr and
// exit code: 0 for a match, 1 for none, 2 for unusable input. Where a match is wanted, the
// candidates are hashed here first, so the test knows which one must be found and after how many.
std::vector<uint8_t> base64_decode_for_test(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=') break;
    const size_t v = alphabet.find(ch);
    if (v == std::string::npos) throw std::runtime_error("bad base64");
    // Bits not yet written sit at the low end of acc; older ones stay above them and vanish in the
    // cast to a byte, so shifting them out of the word does no harm. For "Zg==" the values 25 and
    // 32 give acc = 1632 with 12 bits, and 1632 >> 4 = 102 is 'f'; the 4 bits left over are
    // dropped at the '='.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

TEST(ProofText, Base64Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(out, base64_encode(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
  // 1000 bytes are 333 groups of three and one byte over, so the round trip also covers padding.
  const std::vector<uint8_t> all = random_bytes(1000, 1);
  EXPECT_EQ(all, base64_decode_for_test(base64_encode(all)));
}

std::string capture_self_test() {
  ::testing::internal::CaptureStdout();
  // An ASSERT does not compile in a function that returns a value, and leaving early would keep
  // stdout captured.
  EXPECT_EQ(0, run_proof_self_test());
  return ::testing::internal::GetCapturedStdout();
}

TEST(ProofSelfTest, PrintsTheFixedProof) {
  const std::string line = capture_self_test();
  EXPECT_EQ(line, capture_self_test());
  ASSERT_FALSE(line.empty());
  ASSERT_EQ('\n', line.back());
  // Drops the newline, which is outside the Base64 alphabet and would make the decoder throw.
  const DecodedProof p = decode_plain_proof(base64_decode_for_test(line.substr(0, line.size() - 1)));

  // Inputs as the mode defines them: 2 x 1024 bytes each, key byte i = 13 i + 7.
  std::vector<uint8_t> a(2048), b(2048);
  for (int i = 0; i < 2048; ++i) {
    // Values run from -63 to 63, stored as two's complement bytes. In b the product comes before
    // the remainder: i = 43 gives 129 % 127 - 63 = -61, stored as 195.
    a[i] = static_cast<uint8_t>(i % 127 - 63);
    b[i] = static_cast<uint8_t>(3 * i % 127 - 63);
  }
  Digest32 key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(13 * i + 7);

  EXPECT_EQ(2, p.m);
  EXPECT_EQ(2, p.n);
  EXPECT_EQ(1024, p.k);
  EXPECT_EQ(32, p.rank);
  // With k = 1024 each row of A and column of B fills one 1024-byte chunk. The proof opens row 0
  // of A and column 1 of B, so each two-leaf tree has one sibling: the leaf of the other chunk,
  // hashed with its own index (1 for A, 0 for B).
  EXPECT_EQ(std::vector<uint64_t>{0}, p.a.chunk_indices);
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 1024), p.a.chunks);
  EXPECT_EQ(std::vector<uint64_t>{1}, p.b.chunk_indices);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1024, b.end()), p.b.chunks);
  EXPECT_EQ(2u, p.a.leaf_count);
  EXPECT_EQ(std::vector<Digest32>{ref_leaf(key, a.data() + 1024, 1)}, p.a.siblings);
  EXPECT_EQ(std::vector<Digest32>{ref_leaf(key, b.data(), 0)}, p.b.siblings);
  EXPECT_EQ(std::vector<uint64_t>{0}, p.a.opened);
  EXPECT_EQ(std::vector<uint64_t>{1}, p.b.opened);
  if (have_b3sum()) {  // two chunks: the root is the standard keyed hash
    EXPECT_EQ(b3sum_hex(a, &key), to_hex(p.a.root));
    EXPECT_EQ(b3sum_hex(b, &key), to_hex(p.b.root));
  }
  EXPECT_TRUE(verify_opening(key, 2, p.a.chunk_indices, p.a.chunks.data(), p.a.siblings, p.a.root));
}

std::string capture_proof_bench(const Config& config) {
  ::testing::internal::CaptureStdout();
  run_proof_bench(config);
  return ::testing::internal::GetCapturedStdout();
}

TEST(ProofBench, SameConfigurationSameProof) {
  Config config;
  config.m = 256;
  config.n = 320;
  config.k = 512;
  config.rank = 64;
  const std::string first = capture_proof_bench(config), second = capture_proof_bench(config);
  // Five groups are captured: size, raw byte count, proof hash and both roots. Build time and peak
  // memory must be printed but stay uncaptured, since they differ between runs.
  const std::regex line_re(
      "proof_bench allocating A\\+B host matrices: ([0-9.e-]+) GiB\n"
      "proof_bench raw_bytes=([0-9]+) proof_hash=([0-9a-f]{64}) a_root=([0-9a-f]{64}) "
      "b_root=([0-9a-f]{64}) build_seconds=[0-9.e-]+ maxrss_kb=[0-9]+\n");
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(first, m1, line_re)) << first;
  ASSERT_TRUE(std::regex_match(second, m2, line_re)) << second;
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(m1[i].str(), m2[i].str());
  EXPECT_EQ("0.000274658", m1[1].str());  // (256 + 320) * 512 / 2^30

  const std::vector<uint8_t> a = bench_matrix_a(256 * 512), b = bench_matrix_b(320 * 512);
  // The indexes lie around the wrap: 126 gives 63, 127 falls back to -63, and the last one,
  // 131071, gives 7 - 63 = -56.
  for (uint64_t i : {0ull, 126ull, 127ull, 128ull, 256ull * 512 - 1})
    EXPECT_EQ(static_cast<uint8_t>(int(i % 127) - 63), a[i]) << i;
  for (uint64_t i : {0ull, 43ull, 127ull, 320ull * 512 - 1})
    EXPECT_EQ(static_cast<uint8_t>(int(3 * i % 127) - 63), b[i]) << i;
  if (have_b3sum()) {
    const Digest32 key = proof_bench_key();
    EXPECT_EQ(b3sum_hex(a, &key), m1[4].str());
    EXPECT_EQ(b3sum_hex(b, &key), m1[5].str());
  }
  // rows {0, 32}: chunks 0 and 16 of 128, 10 siblings; columns 0..63: chunks 0..31 of 160,
  // 3 siblings.
  EXPECT_EQ(std::to_string(32 + (72 + 1040 * 2 + 32 * 10 + 16) + (72 + 1040 * 32 + 32 * 3 + 8 * 64)),
            m1[2].str());
}

// ---- replay check -------------------------------------------------------------------

class ReplayCheck : public ::testing::Test {
 protected:
  // candidate_hash() uses both for the expected hash, so they must agree with the k in meta_0 and
  // the rank given to run().
  static constexpr int kK = 128, kRank = 32;

  void SetUp() override {
    char tmpl[] = "/tmp/kovra_replay_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // run() reads it. An existing file is replaced, which the tests that write several dumps rely
  // on.
  void write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // m and n are far larger than the dumps written here; the candidate counts expected below follow
  // the sizes of the A and B files instead.
  void write_meta(int k) {
    std::ofstream(dir_ + "/meta_0") << "m 4096 n 8192 k " << k << " tile_row 3 tile_col 5\n";
  }
  std::pair<int, std::string> run(int rank = kRank) {
    Config config;
    config.gemm_replay_check = dir_;
    config.rank = rank;
    ::testing::internal::CaptureStderr();
    const int code = run_gemm_replay_check(config);
    return {code, ::testing::internal::GetCapturedStderr()};
  }
  // B is stored column by column, so column c is the kK bytes from c * kK, just like a row of A.
  Digest32 candidate_hash(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                          const std::vector<uint64_t>& rows, const std::vector<uint64_t>& cols,
                          const Digest32& key) {
    std::vector<uint8_t> ga, gb;
    for (uint64_t r : rows) ga.insert(ga.end(), a.begin() + r * kK, a.begin() + (r + 1) * kK);
    for (uint64_t c : cols) gb.insert(gb.end(), b.begin() + c * kK, b.begin() + (c + 1) * kK);
    return tile_transcript_hash(ga.data(), gb.data(), RowColIndices{rows, cols}, key, kK, kRank);
  }

  std::string dir_;
};

TEST_F(ReplayCheck, MissingTargetIsShortFiles) {
  write("A_0", std::vector<uint8_t>(128 * kK, 1));
  write("Btile_0", std::vector<uint8_t>(256 * kK, 1));
  write("key_0", std::vector<uint8_t>(32, 1));
  write_meta(kK);
  const auto [code, err] = run();
  EXPECT_EQ(2, code);
  // A and B are file sizes in bytes: 128 * 128 = 16384 and 256 * 128 = 32768. A missing file
  // counts as 0, and the summary is printed before the sizes are judged.
  EXPECT_EQ("[replaychk] m=4096 n=8192 k=128 tile=(3,5) A=16384 B=32768 key=32 tgt=0 rank=32\n"
            "[replaychk] short files\n",
            err);
}

TEST_F(ReplayCheck, UnusableKOrRankIsRejected) {
  write("A_0", std::vector<uint8_t>(128 * kK, 1));
  write("Btile_0", std::vector<uint8_t>(256 * kK, 1));
  write("key_0", std::vector<uint8_t>(32, 1));
  // All four files now have their full length, so only k or rank can cause the exit code 2.
  write("target_0", std::vector<uint8_t>(32, 0xff));
  // No meta_0: k reads as 0.
  auto [code, err] = run();
  EXPECT_EQ(2, code);
  EXPECT_NE(std::string::npos, err.find("m=0 n=0 k=0 tile=(0,0)")) << err;
  EXPECT_NE(std::string::npos, err.find("[replaychk] invalid k=0 or rank=32 (meta_0 is missing or unreadable)\n"))
      << err;
  write_meta(kK);
  std::tie(code, err) = run(0);
  EXPECT_EQ(2, code);
  EXPECT_NE(std::string::npos, err.find("[replaychk] invalid k=128 or rank=0\n")) << err;
}

// A directory that is not there (or not a directory) is named with the reason, not reported
// as a dump whose files are all empty.
TEST_F(ReplayCheck, AMissingDirectoryIsNamed) {
  for (const std::string& missing : {dir_ + "/none", dir_ + "/meta_0"}) {
    // Creates meta_0 as a plain file, so the second path exists but is no directory.
    write_meta(kK);
    Config config;
    config.gemm_replay_check = missing;
    ::testing::internal::CaptureStderr();
    const int code = run_gemm_replay_check(config);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(2, code);
    const std::string why = missing.back() == '0' ? "Not a directory" : "No such file or directory";
    EXPECT_NE(std::string::npos,
              err.find("\n[replaychk] cannot read the dump directory '" + missing + "': " + why + "\n"))
        << err;
  }
}

// Raw candidates pair rows 64 g + o and 64 g + o + 32 with 64 adjacent columns: group 1 with
// offset 5 gives 69 and 101. The imma layout is tried first, so every imma candidate has to miss
// the target for the raw match to be reported.
TEST_F(ReplayCheck, RawLayoutMatchAfterTheImmaLayout) {
  // Only A rows 69 and 101 and B columns 128..191 are non-zero, so the raw candidate
  // (group 1, column group 2, offset 5) is the only one holding both rows and those
  // columns; the imma candidates touching either row are the other non-zero states.
  std::mt19937 rng(99);
  std::vector<uint8_t> a(128 * kK, 0), b(256 * kK, 0);
  for (int t = 0; t < kK; ++t) {
    a[69 * kK + t] = static_cast<uint8_t>(rng());
    a[101 * kK + t] = static_cast<uint8_t>(rng());
  }
  for (int c = 128; c < 192; ++c)
    for (int t = 0; t < kK; ++t) b[c * kK + t] = static_cast<uint8_t>(rng());
  std::vector<uint64_t> raw_cols;
  for (uint64_t c = 128; c < 192; ++c) raw_cols.push_back(c);

  // A key under which the raw candidate beats every other state.
  Digest32 key{}, raw_hash{};
  uint32_t layout1_best = 0;
  for (int seed = 0;; ++seed) {
    // The raw candidate should beat its nine rivals under about one key in ten, so 200 seeds are
    // ample; the limit prevents an endless loop.
    ASSERT_LT(seed, 200);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(seed * 31 + i);
    raw_hash = candidate_hash(a, b, {69, 101}, raw_cols, key);
    const Uint256 target = uint256_from_le_bytes(raw_hash.data());
    const uint32_t zero_state[16] = {};
    // Candidates that touch only zero data share the all-zero transcript, so one entry stands for
    // them. Row 69 belongs to the imma pair 69, 77 and row 101 to 101, 109; with four column
    // groups each, they add eight.
    std::vector<Digest32> others = {transcript_state_hash(zero_state, key)};
    for (int c = 0; c < 4; ++c) {
      std::vector<uint64_t> cols;
      for (int j = 0; j < 32; ++j) cols.push_back(2 * c + 8 * j), cols.push_back(2 * c + 8 * j + 1);
      others.push_back(candidate_hash(a, b, {69, 77}, cols, key));
      others.push_back(candidate_hash(a, b, {101, 109}, cols, key));
    }
    bool beats_all = true;
    layout1_best = 0xffffffff;
    for (const Digest32& h : others) {
      beats_all = beats_all && h != raw_hash && !hash_meets_target(h, target);
      // Word 7 is the most significant one, printed as best=.
      layout1_best = std::min(layout1_best, uint256_from_le_bytes(h.data()).w[7]);
    }
    if (beats_all) break;
  }
  write("A_0", a);
  write("Btile_0", b);
  write("key_0", std::vector<uint8_t>(key.begin(), key.end()));
  write("target_0", std::vector<uint8_t>(raw_hash.begin(), raw_hash.end()));
  write_meta(kK);
  const auto [code, err] = run();
  EXPECT_EQ(0, code) << err;
  char done[128];
  // The 256 imma candidates are counted first, so the raw one comes at 256 + 128 + 64 + 6 = 454.
  std::snprintf(done, sizeof done, "[replaychk] layout1(imma) done tested=256 best=%08x\n", layout1_best);
  // raw order: group 1 (128 candidates in), column group 2 (64 more), offset 5 (6th).
  EXPECT_NE(std::string::npos, err.find(std::string(done) +
      "[replaychk] *** MATCH raw row_group=1 col_group=2 row_offset=5 rows=69,101 col0=128 after 454 ***\n"))
      << err;
}

// The imma candidate (row group g, column group c, row offset o) as the layout defines it.
std::vector<uint64_t> imma_rows(int g, int o) {
  // A row group is four blocks of 16 rows: o / 8 picks the block, o % 8 the row in its first half,
  // and the partner lies eight rows on. For g = 1 and o = 21 that is 16 * 6 + 5 = 101, so rows 101
  // and 109.
  const uint64_t r = 16 * (4 * g + o / 8) + o % 8;
  return {r, r + 8};
}
// Takes two adjacent columns out of every eight, 64 in all. Group 0 runs 0, 1, 8, 9 up to 249;
// group 4 starts at 8 and ends at 257, so it needs a dump wider than 256 columns.
std::vector<uint64_t> imma_cols(int c) {
  std::vector<uint64_t> cols;
  for (int j = 0; j < 32; ++j) cols.push_back(2 * c + 8 * j), cols.push_back(2 * c + 8 * j + 1);
  return cols;
}

TEST_F(ReplayCheck, NoMatchTestsEveryCandidateInsideTheDump) {
  // Each pair of row group and column group has 32 row offsets: 128 x 256 gives 2 * 4 * 32 = 256.
  // The counts are running totals, so raw includes imma and total includes both. A third row group
  // adds no gemm8x16 blocks: 768 + 496 = 1264.
  const struct {
    int rows, cols;
    int64_t imma, raw, total;
  } cases[] = {
      // 256 imma + 256 raw + 16 x 31 gemm8x16 (column offset 31 would need a 257th column).
      {128, 256, 256, 512, 1008},
      // Five column groups: every one of them in both layouts, and all 512 gemm8x16 blocks.
      {128, 320, 320, 640, 1152},
      // Three row groups.
      {192, 256, 384, 768, 1264},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
    write("A_0", random_bytes(uint64_t(c.rows) * kK, 5));
    write("Btile_0", random_bytes(uint64_t(c.cols) * kK, 6));
    // A key file longer than the 32 bytes of a key must still be accepted.
    write("key_0", random_bytes(40, 7));
    write("target_0", std::vector<uint8_t>(32, 0));  // zero target: nothing meets it
    write_meta(kK);
    const auto [code, err] = run();
    EXPECT_EQ(1, code);
    EXPECT_NE(std::string::npos, err.find("[replaychk] layout1(imma) done tested=" + std::to_string(c.imma) + " best="))
        << err;
    EXPECT_NE(std::string::npos, err.find("[replaychk] layout2(raw) done tested=" + std::to_string(c.raw) + " best="))
        << err;
    EXPECT_NE(std::string::npos, err.find("[replaychk] NO MATCH tested=" + std::to_string(c.total) + " best_hash_hi="))
        << err;
    EXPECT_NE(std::string::npos, err.find(" target_hi=00000000\n")) << err;
  }
}

// A dump wider than one tile: the imma candidate that matches lies in column group 4, past
// the four groups of a 256-column tile.
TEST_F(ReplayCheck, ImmaMatchInAFifthColumnGroup) {
  const std::vector<uint8_t> key_bytes = random_bytes(32, 8);
  Digest32 key;
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  // Dumps until the smallest imma hash lies in column group 4: that candidate is then the
  // first (and only) one to meet a target equal to its own hash.
  for (uint64_t seed = 20;; ++seed) {
    // About one dump in five should have its smallest hash in group 4, so 100 seeds are ample.
    ASSERT_LT(seed, 120u);
    const std::vector<uint8_t> a = random_bytes(128 * kK, seed), b = random_bytes(320 * kK, seed + 1000);
    int best_g = 0, best_c = 0, best_o = 0;
    Digest32 best{};
    bool first = true;
    for (int g = 0; g < 2; ++g)
      for (int c = 0; c < 5; ++c)
        for (int o = 0; o < 32; ++o) {
          const Digest32 h = candidate_hash(a, b, imma_rows(g, o), imma_cols(c), key);
          // Meeting a target includes being equal to it, so h != best makes this a strict "smaller
          // than" and keeps the first of equal hashes.
          if (first || (h != best && hash_meets_target(h, uint256_from_le_bytes(best.data())))) {
            best = h, best_g = g, best_c = c, best_o = o;
            first = false;
          }
        }
    if (best_c != 4) continue;
    write("A_0", a);
    write("Btile_0", b);
    write("key_0", key_bytes);
    write("target_0", std::vector<uint8_t>(best.begin(), best.end()));
    write_meta(kK);
    const auto [code, err] = run();
    EXPECT_EQ(0, code) << err;
    const std::vector<uint64_t> rows = imma_rows(best_g, best_o);
    char match[160];
    // A row group holds 5 * 32 = 160 candidates. For best_g = 1 and best_o = 3 the count is 160 +
    // 128 + 3 + 1 = 292; the final 1 is the matching candidate itself.
    std::snprintf(match, sizeof match,
                  "[replaychk] *** MATCH imma row_group=%d col_group=4 row_offset=%d rows=%d,%d col0=8 after %d ***\n",
                  best_g, best_o, int(rows[0]), int(rows[1]), best_g * 160 + 4 * 32 + best_o + 1);
    EXPECT_NE(std::string::npos, err.find(match)) << err;
    return;
  }
}

// ---- the modes through the product binary -----------------------------------------------

struct MinerRun {
  // Stays -1 when popen fails or the command does not exit normally, which no exit code can equal.
  int status = -1;
  std::string out, err;
};

// popen carries stdout only, so the shell sends stderr to a temporary file, read after pclose when
// the text is complete. The shell also parses args, so special characters in it need quoting.
MinerRun run_miner(const std::string& args) {
  char err_path[] = "/tmp/kovra_miner_err_XXXXXX";
  const int fd = mkstemp(err_path);
  close(fd);
  MinerRun r;
  if (FILE* p = popen((std::string(KOVRA_MINER) + " " + args + " 2>" + err_path).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::ifstream in(err_path);
  r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(err_path);
  return r;
}

TEST(ProofModesBinary, SelfTestPrintsTheFixedLine) {
  const MinerRun r = run_miner("--proof-self-test");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(capture_self_test(), r.out);
}

TEST(ProofModesBinary, ProofBenchTwiceGivesTheSameProof) {
  // k = 1000 is no multiple of the 1024-byte chunk, so rows cross chunk borders. The size is (512
  // + 256) * 1000 / 2^30 = 0.000715256 GiB, and --list-devices must not displace the bench.
  const std::string args = "--proof-bench --m 512 --n 256 --k 1000 --rank 8 --list-devices";
  const MinerRun first = run_miner(args), second = run_miner(args);
  EXPECT_EQ(0, first.status) << first.err;
  auto stable = [](const std::string& out) {  // drops build_seconds and maxrss_kb
    return out.substr(0, out.find(" build_seconds="));
  };
  EXPECT_NE(std::string::npos, first.out.find("proof_bench allocating A+B host matrices: 0.000715256 GiB\n"))
      << first.out;
  EXPECT_NE(std::string::npos, first.out.find("proof_bench raw_bytes=")) << first.out;
  EXPECT_EQ(stable(first.out), stable(second.out));
}

TEST(ProofModesBinary, ReplayDirectoryWinsOverOtherModes) {
  // The empty stdout shows that the self-test printed nothing; the summary with zero sizes shows
  // that the replay check was entered.
  const MinerRun r = run_miner("--gemm-replay-check /nonexistent/kovra-dump --proof-self-test --list-devices");
  EXPECT_EQ(2, r.status);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(std::string::npos, r.err.find("[replaychk] m=0 n=0 k=0 tile=(0,0) A=0 B=0 key=0 tgt=0")) << r.err;
}

}  // namespace
}  // namespace kovra
