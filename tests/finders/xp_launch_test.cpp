// The xp finder's host side against a twin that records what each launch passed and lets
// the test write the device's answer: the two launch records byte for byte, the shape
// table, VOREX_XP_GRID, the target read in the launch stream's order, the collect bounds,
// the loading rules of a named image file, and a device index beyond the table.
#include <gtest/gtest.h>
#include <cuda_runtime.h>
#include <standin/standin.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "finders/fresh_process.h"
#include "finders/xp_finder.h"
#include "frame/capture.h"
#include "frame/cli_env.h"

namespace kovra {
namespace {

namespace sd = standin;
using testing::answer_of;
using testing::in_fresh_process;
using testing::stderr_of;

// What the last launch passed.
std::vector<uint8_t> g_record;
// What the "kernel" writes: its count and hits.
uint32_t g_count = 0;
std::vector<XpHit> g_hits;

// One body serves both record types. The record arrives by value, so its bytes are saved exactly
// as the launch passed them, and its own count and hits pointers then carry the test's answer back
// to the host side.
template <typename Record>
void recording_twin(const sd::LaunchCtx&, Record p) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&p);
  // The saved length also tells which entry ran: 128 bytes for the sm_120 record, 208 for the
  // sm_89 one.
  g_record.assign(bytes, bytes + sizeof p);
  *p.count = g_count;
  // The copy stops at the list's capacity, while the count above is written as given. A test can
  // therefore report more hits than are listed, as a real overflow would.
  for (size_t i = 0; i < g_hits.size() && i < size_t(kXpMaxHits); ++i) p.hits[i] = g_hits[i];
}
KOVRA_STANDIN_TWIN(kXpEntry120, recording_twin<XpLaunchParams120>);
KOVRA_STANDIN_TWIN(kXpEntry89, recording_twin<XpLaunchParams89>);

// The SM count matters beyond the description: with 46 here, a launch without a usable
// VOREX_XP_GRID runs 46 blocks.
sd::DeviceDesc gpu(int major, int minor, int sms) {
  sd::DeviceDesc d;
  d.major = major;
  d.minor = minor;
  d.multiprocessors = sms;
  d.name = major == 12 ? "NVIDIA GeForce RTX 5070" : "NVIDIA GeForce RTX 4090";
  return d;
}

// Two digits per byte, high nibble first and in memory order, so byte k of a record starts at
// character 2k. A little-endian 4096 (0x1000) reads "00100000".
std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += std::string{digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

// Device operands and seed/target buffers of a launch.
struct Buffers {
  int8_t* a = nullptr;
  int8_t* b = nullptr;
  uint8_t* seed = nullptr;
  uint8_t* target = nullptr;
  // The allocations land on the current device, so a test sets the device list and calls
  // cudaSetDevice before it builds one. The operands are far smaller than the shapes launched,
  // which works because the recording twin never reads through a or b.
  Buffers() {
    cudaMalloc(&a, 256);
    cudaMalloc(&b, 256);
    cudaMalloc(&seed, 32);
    cudaMalloc(&target, 32);
    uint8_t t[32];
    // The bytes run from a0 to bf without a repeat, so a swapped word or byte shows up in the
    // comparison.
    for (int i = 0; i < 32; ++i) t[i] = uint8_t(0xa0 + i);
    cudaMemcpy(target, t, 32, cudaMemcpyHostToDevice);
  }
};

class XpLaunch : public testing::CleanConfigEnvironment {
 protected:
  // The twin's answer and the saved record are globals, so they are cleared before each test to
  // keep one test's hits out of the next.
  void SetUp() override {
    CleanConfigEnvironment::SetUp();
    g_record.clear();
    g_count = 0;
    g_hits.clear();
  }
};

// Both records, byte for byte: the values at their offsets, the target's words as the
// device holds them (reversed under VOREX_XP_TGT_REVERSE), zeros elsewhere.
TEST_F(XpLaunch, RecordsAreTheDocumentedBytes) {
  // Both architectures run in both word orders, because the two records hold the target at
  // different offsets.
  struct Case {
    sd::DeviceDesc dev;
    bool reverse;
  } cases[] = {{gpu(12, 0, 84), false}, {gpu(12, 0, 84), true}, {gpu(8, 9, 128), false}, {gpu(8, 9, 128), true}};
  for (const Case& c : cases) {
    const std::string result = in_fresh_process([&] {
      if (c.reverse) setenv("VOREX_XP_TGT_REVERSE", "", 1);
      sd::set_devices({c.dev});
      cudaSetDevice(0);
      Buffers buf;
      cudaStream_t stream;
      cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking);
      // The "no" returned for a refused launch is too short for the size checks below, so they
      // fail and print it with the captured stderr.
      if (xp_launch(buf.a, buf.b, 4096, 217088, 8192, buf.seed, buf.target, stream) != 1) return std::string("no");
      // The launch is queued on the stream, and g_record is complete only after this wait.
      cudaStreamSynchronize(stream);
      // Replace the pointers by their names, so the bytes are the same in every run.
      std::string out = hex(g_record.data(), g_record.size());
      // Finds the pointer's 16 hex digits and overwrites them with a label of the same width, such
      // as "<A", 13 dots and ">", so the offsets of later fields do not move. A match at an odd
      // position straddles bytes, is no pointer field, and ends the loop.
      auto name_pointer = [&](const void* p, const char* name) {
        uint8_t bytes[8];
        std::memcpy(bytes, &p, 8);
        const std::string h = hex(bytes, 8);
        for (size_t at = out.find(h); at != std::string::npos && at % 2 == 0; at = out.find(h))
          out.replace(at, 16, std::string("<") + name + std::string(16 - std::strlen(name) - 2, '.') + ">");
      };
      name_pointer(buf.a, "A");
      name_pointer(buf.b, "B");
      name_pointer(buf.seed, "seed");
      return out;
    });
    const std::string got = answer_of(result);
    std::string target;
    for (int w = 0; w < 8; ++w) {
      // Reversal swaps whole words and leaves the bytes inside a word alone: with it, w = 0 takes
      // word 7, which is bc bd be bf.
      const int word = c.reverse ? 7 - w : w;
      uint8_t t[4] = {uint8_t(0xa0 + 4 * word), uint8_t(0xa1 + 4 * word), uint8_t(0xa2 + 4 * word),
                      uint8_t(0xa3 + 4 * word)};
      target += hex(t, 4);
    }
    if (c.dev.major == 12) {
      ASSERT_EQ(got.size(), 256u) << got << stderr_of(result);
      EXPECT_EQ(got.substr(0, 32), "<A.............><B.............>");
      // From byte 16: eight zero bytes, then little-endian 32-bit values 4096, 217088 (0x35000)
      // and 8192, which are m, n and k, and then 512.
      EXPECT_EQ(got.substr(32, 48), "0000000000000000" "00100000" "00500300" "00200000" "00020000");
      EXPECT_EQ(got.substr(80, 64), std::string(64, '0'));
      // Character 144 is byte 72, the offset at which the stream order test reads the target.
      EXPECT_EQ(got.substr(144, 64), target);
      // hits and count are the device state's own buffers; then the seed.
      EXPECT_EQ(got.substr(240, 16), "<seed..........>");
    } else {
      ASSERT_EQ(got.size(), 416u) << got << stderr_of(result);
      EXPECT_EQ(got.substr(0, 64),
                "00100000" "00500300" "00200000" "20000000" "50030000" "01000000" "0000000000000000");
      // Eight little-endian 64-bit values. Two are negative when read as signed: 4000ffffffffffff
      // is 64 - 65536, and 4000fdffffffffff is 64 - 3 * 65536.
      EXPECT_EQ(got.substr(64, 128),
                "0020000000000000" "0000010000000000" "4000ffffffffffff" "4000000000000000"
                "0020000000000000" "0000010000000000" "4000fdffffffffff" "4000000000000000");
      EXPECT_EQ(got.substr(192, 32), "<A.............><B.............>");
      // The 48 characters before this one are left unchecked, because the hits and count pointers
      // differ from run to run.
      EXPECT_EQ(got.substr(272, 16), "<seed..........>");
      EXPECT_EQ(got.substr(288, 64), std::string(64, '0'));
      EXPECT_EQ(got.substr(352, 64), target);
    }
  }
}

TEST_F(XpLaunch, ShapesGridAndTheSlotOfTheEntry) {
  const std::string result = in_fresh_process([] {
    sd::set_devices({gpu(8, 9, 46)});
    cudaSetDevice(0);
    Buffers buf;
    std::string seen;
    // The first three shapes are accepted. The others break one rule each: m = 6144 is not a
    // listed row count, k = 4096 is not 8192, 1000 and 128 are not multiples of 256, and n = 0 is
    // refused although 0 % 256 is 0.
    struct Shape {
      int m, n, k;
    } shapes[] = {{4096, 217088, 8192}, {2048, 256, 8192}, {8192, 512, 8192}, {6144, 217088, 8192},
                  {4096, 217088, 4096}, {4096, 1000, 8192}, {4096, 0, 8192}, {2048, 128, 8192}};
    for (const Shape& s : shapes) seen += std::to_string(xp_launch(buf.a, buf.b, s.m, s.n, s.k, buf.seed, buf.target, nullptr)) + " ";
    // "7" is taken as given. "12abc" must be refused as a whole and not read as 12, so it falls
    // back to the device's 46 like the other unusable values.
    for (const char* grid : {"7", "0", "x", "-3", "12abc", ""}) {
      // The variable changes between launches of one process, so the expected grids hold only if
      // each launch reads it anew.
      setenv("VOREX_XP_GRID", grid, 1);
      // Clearing first means the last entry belongs to this launch, and an empty log means that
      // nothing was launched.
      sd::clear_launch_log();
      xp_launch(buf.a, buf.b, 2048, 256, 8192, buf.seed, buf.target, nullptr);
      const auto log = sd::launch_log();
      seen += "grid=" + (log.empty() ? std::string("none") : std::to_string(log.back().grid.x) + "x" +
                                                               std::to_string(log.back().block.x) + "/" +
                                                               std::to_string(log.back().shared_mem)) + " ";
    }
    return seen;
  });
  EXPECT_EQ(answer_of(result),
            "1 1 1 0 0 0 0 0 grid=7x256/81920 grid=46x256/81920 grid=46x256/81920 grid=46x256/81920 "
            "grid=46x256/81920 grid=46x256/81920 ");
  const std::string err = stderr_of(result);
  EXPECT_NE(err.find("[xp] shape mismatch m=6144 n=217088 k=8192 (need m=2048|4096|8192, k=8192, n%256==0)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[xp] shape mismatch m=4096 n=1000 k=8192"), std::string::npos);
  // A grid the launch does not take is named, with the one it uses.
  for (const char* grid : {"0", "x", "-3", "12abc"}) {
    EXPECT_NE(err.find(std::string("unsupported_tuning_value variable=VOREX_XP_GRID value=\"") + grid +
                       "\" takes=\"1 to 2147483647 blocks\" using=46\n"),
              std::string::npos)
        << err;
  }
  // The entry of each slot exists in its image.
  for (int s : {-1, 0, 1, 40, 41, 48, 49, 127, 128, 170}) {
    // The SM counts sit on and around the boundaries of the slot choice, with -1 and 0 for a count
    // that is not usable.
    EXPECT_STREQ(g_xp_kernel_names[xp_kernel_slot(true, s)], kXpEntry120);
    EXPECT_STREQ(g_xp_kernel_names[xp_kernel_slot(false, s)], kXpEntry89);
  }
  // Both images share one name table: slots 0 to 2 belong to sm_120 and 3 to 4 to sm_89. Exactly
  // 128 SMs gives slot 0, while 127 gives slot 2 and 40 gives slot 1.
  EXPECT_EQ(xp_kernel_slot(true, 128), 0);
  EXPECT_EQ(xp_kernel_slot(true, 40), 1);
  EXPECT_EQ(xp_kernel_slot(true, 0), 1);
  EXPECT_EQ(xp_kernel_slot(true, 127), 2);
  EXPECT_EQ(xp_kernel_slot(false, 48), 3);
  EXPECT_EQ(xp_kernel_slot(false, 0), 4);
  EXPECT_EQ(xp_kernel_slot(false, 49), 4);
}

TEST_F(XpLaunch, CollectReadsAtMostTheListAndKeepsWholeBlocks) {
  const std::string result = in_fresh_process([] {
    sd::set_devices({gpu(12, 0, 84)});
    cudaSetDevice(0);
    Buffers buf;
    const int m = 2048, n = 4096;
    std::string seen;
    // Each call launches again, because the twin hands over g_count and g_hits only when it runs.
    // The wait comes before the collect so that the answer is already in place.
    auto run = [&](int max) {
      xp_launch(buf.a, buf.b, m, n, 8192, buf.seed, buf.target, nullptr);
      cudaDeviceSynchronize();
      GemmCandidate out[16] = {};
      const int got = xp_collect(out, max);
      seen += std::to_string(got) + ":";
      for (int i = 0; i < got; ++i) seen += std::to_string(out[i].row) + "/" + std::to_string(out[i].col) + "/" +
                                            std::to_string(out[i].lane) + "/" + std::to_string(out[i].code) + ",";
      seen += " ";
    };
    // 5000 reported, 1024 listed: only the list is read, max 8 written.
    g_count = 5000;
    g_hits.assign(kXpMaxHits, XpHit{16, 32, {}});
    run(8);
    // Row m-16 and column n-16 are whole blocks; m-15 and n-15 are not.
    g_count = 4;
    // With m = 2048, row 2032 ends exactly at the edge, while row 2033 would need row 2048. The
    // last number of each expected entry is the hit's position in the list, so the two kept hits
    // show 0 and 3.
    g_hits = {XpHit{uint32_t(m - 16), 0, {}}, XpHit{uint32_t(m - 15), 0, {}}, XpHit{0, uint32_t(n - 15), {}},
              XpHit{0, uint32_t(n - 16), {}}};
    run(8);
    // The limit counts blocks kept: 1 stops after the first whole block and 0 writes nothing.
    run(1);
    run(0);
    // A hit beyond the list of 1024 is never read.
    g_count = 1025;
    // Row m lies outside the matrix, so all 1024 listed hits are dropped, and the expected 0 also
    // shows that the count of 1025 added nothing.
    g_hits.assign(kXpMaxHits, XpHit{uint32_t(m), 0, {}});
    run(8);
    return seen;
  });
  EXPECT_EQ(answer_of(result),
            "8:16/32/0/0,16/32/0/1,16/32/0/2,16/32/0/3,16/32/0/4,16/32/0/5,16/32/0/6,16/32/0/7, "
            "2:2032/0/0/0,0/4080/0/3, 1:2032/0/0/0, 0: 0: ")
      << stderr_of(result);
}

TEST_F(XpLaunch, ARefusedShapeLeavesNoHitsOfTheLaunchBefore) {
  const std::string result = in_fresh_process([] {
    sd::set_devices({gpu(8, 9, 128)});
    cudaSetDevice(0);
    Buffers buf;
    g_count = 1;
    g_hits = {XpHit{0, 0, {}}};
    GemmCandidate out[8];
    std::string seen = std::to_string(xp_launch(buf.a, buf.b, 2048, 256, 8192, buf.seed, buf.target, nullptr));
    cudaDeviceSynchronize();
    seen += std::to_string(xp_collect(out, 8));
    // 250 is not a multiple of 256, so the twin does not run again. The hit of the first launch is
    // still a valid block, so the final 0 has to come from the refusal itself.
    seen += std::to_string(xp_launch(buf.a, buf.b, 2048, 250, 8192, buf.seed, buf.target, nullptr));
    seen += std::to_string(xp_collect(out, 8));
    return seen;
  });
  EXPECT_EQ(answer_of(result), "1100") << stderr_of(result);
}

TEST_F(XpLaunch, TheTargetIsReadAfterTheLaunchStreamsOwnCopy) {
  // The target is written by work queued on the launch's non-blocking stream: the record
  // carries that value, not what the device held before.
  const std::string result = in_fresh_process([] {
    sd::set_devices({gpu(12, 0, 84)});
    cudaSetDevice(0);
    Buffers buf;
    cudaStream_t stream;
    cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking);
    uint8_t* pinned = nullptr;
    cudaMallocHost(&pinned, 32);
    // 5a does not occur in the a0 to bf pattern that Buffers wrote, so a target read too early is
    // recognisable.
    std::memset(pinned, 0x5a, 32);
    cudaMemcpyAsync(buf.target, pinned, 32, cudaMemcpyHostToDevice, stream);  // deferred until waited for
    xp_launch(buf.a, buf.b, 2048, 256, 8192, buf.seed, buf.target, stream);
    cudaStreamSynchronize(stream);
    return hex(g_record.data() + 72, 32);
  });
  std::string want;
  for (int i = 0; i < 32; ++i) want += "5a";
  EXPECT_EQ(answer_of(result), want) << stderr_of(result);
}

TEST_F(XpLaunch, NamedImageFilesAreReadSafely) {
  const std::string dir = ::testing::TempDir();
  const std::string empty = dir + "xp-empty.cubin";
  // Opening the stream creates the file, and nothing is written, so its size is 0.
  std::ofstream(empty, std::ios::binary).flush();
  const std::string text = dir + "xp-text.cubin";
  std::ofstream(text, std::ios::binary) << "not an image at all";
  const std::string fifo = dir + "xp-fifo.cubin";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string copy89 = dir + "xp-copy89.cubin";
  {
    // The same sm_89 image serves two cases: refused on a 12.0 device and accepted on an 8.9 one.
    const EmbeddedCubin* image = xp_builtin_image(false);
    ASSERT_NE(image, nullptr);
    std::ofstream(copy89, std::ios::binary).write(reinterpret_cast<const char*>(image->bytes), image->size);
  }
  // A name with terminal control bytes and a newline: logged escaped, on one line.
  const std::string odd = dir + "xp-\x1b[2J\n\x07.cubin";
  struct Case {
    const char* what;
    std::string path;
    sd::DeviceDesc dev;
    bool usable;
    std::string log;  // expected in the output
  } cases[] = {
      {"empty file", empty, gpu(8, 9, 128), false, "reason=\"size 0 outside"},
      {"not an image", text, gpu(8, 9, 128), false, "reason=\"not a 64-bit little-endian ELF image\""},
      {"a FIFO is not opened for a blocking read", fifo, gpu(8, 9, 128), false, "reason=\"not a regular file\""},
      {"a folder", dir, gpu(8, 9, 128), false, "reason=\"not a regular file\""},
      {"the sm_89 image on 12.0", copy89, gpu(12, 0, 84), false, "machine code for sm_89, device is 12.0"},
      {"the sm_89 image on 8.9", copy89, gpu(8, 9, 128), true, "kernel_image variable=VOREX_XP_KERNEL"},
      {"a path with control bytes", odd, gpu(8, 9, 128), false,
       "xp_image_refused path=\"" + dir + "xp-\\x1b[2J\\x0a\\x07.cubin\" reason=\"cannot open: No such file or directory\"\n"},
  };
  for (const Case& c : cases) {
    const std::string result = in_fresh_process([&] {
      setenv("VOREX_XP_KERNEL", c.path.c_str(), 1);
      // Two equal devices make the image wanted twice in one process, which is what the check for
      // a single kernel_image line relies on.
      sd::set_devices({c.dev, c.dev});
      std::string seen;
      for (int d : {0, 1}) {
        cudaSetDevice(d);
        seen += std::to_string(xp_available());
      }
      return seen;
    });
    EXPECT_EQ(answer_of(result), c.usable ? "11" : "00") << c.what;
    // The whole captured result is searched, so raw bytes are caught on either stream.
    EXPECT_EQ(result.find_first_of("\x1b\x07"), std::string::npos) << c.what << ": raw control bytes\n" << result;
    const std::string err = stderr_of(result);
    EXPECT_EQ(err.find("[xp]"), std::string::npos) << c.what << ": a file problem is no loading diagnostic\n" << err;
    if (c.usable) {
      // Logged once per process: path, size and digest.
      EXPECT_EQ(result.find("kernel_image variable="), result.rfind("kernel_image variable=")) << result;
      EXPECT_NE(result.find(" blake3="), std::string::npos) << result;
    } else {
      EXPECT_NE(result.find(c.log), std::string::npos) << c.what << "\n" << result;
    }
  }
  ::unlink(fifo.c_str());
}

TEST_F(XpLaunch, ADeviceBeyondTheTableIsRefusedNotGivenAnotherDevicesState) {
  const std::string result = in_fresh_process([] {
    // 66 devices give indices 0 to 65, enough for index 64 to exist in the runtime.
    sd::set_devices(std::vector<sd::DeviceDesc>(66, gpu(8, 9, 128)));
    Buffers buf0;
    cudaSetDevice(0);
    // Device 0 is loaded first, so there is a ready state that index 64 could wrongly be given.
    std::string seen = std::to_string(xp_available());
    cudaSetDevice(64);
    Buffers buf;
    GemmCandidate out[8];
    // The expected "100-1" reads: device 0 available, then for device 64 not available, launch
    // refused, and collect returning -1, unlike the 0 that follows a refused shape.
    seen += std::to_string(xp_available()) + std::to_string(xp_launch(buf.a, buf.b, 2048, 256, 8192, buf.seed,
                                                                       buf.target, nullptr)) +
            std::to_string(xp_collect(out, 8));
    return seen;
  });
  EXPECT_EQ(answer_of(result), "100-1") << stderr_of(result);
}

}  // namespace
}  // namespace kovra
