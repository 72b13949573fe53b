// The xk host hasher against the BLAKE3 library, and the state image the GPU resumes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "blake3.h"
#include "finders/xk/xk_blake3.h"

namespace kovra::xk {
namespace {

// 251 is prime, so the byte sequence does not line up with 64-byte blocks or 1024-byte chunks:
// chunk 0 starts at 0 and chunk 1 at 1024 % 251 = 20. Swapped or repeated chunks therefore change
// the hash.
std::vector<uint8_t> pattern(size_t len) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// Spelled as characters because the text fills all 32 bytes; a string literal would add a
// terminator that does not fit.
const uint8_t kKey[32] = {'w', 'h', 'a', 't', 's', ' ', 't', 'h', 'e', ' ', 'E', 'l', 'v', 'i', 's', 'h',
                          ' ', 'w', 'o', 'r', 'd', ' ', 'f', 'o', 'r', ' ', 'f', 'r', 'i', 'e', 'n', 'd'};

// A null key selects the plain hash; otherwise key must point to 32 bytes.
std::array<uint8_t, 32> library_hash(const std::vector<uint8_t>& data, const uint8_t* key) {
  blake3_hasher h;
  if (key) blake3_hasher_init_keyed(&h, key);
  else blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  std::array<uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Takes the hasher by const reference: the tests go on to export the same hasher after finalizing
// it.
std::array<uint8_t, 32> own_hash(const XkBlake3Hasher& h) {
  std::array<uint8_t, 32> out;
  xk_b3_finalize(h, out.data());
  return out;
}

// Lengths on and beside block (64) and chunk (1024) edges, and whole chunks less 16 bytes. 31 *
// 1024 + 7 completes 31 chunks (binary 11111), which leaves five subtrees on the stack.
const size_t kLengths[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2047, 2048, 2049, 3072, 4096 - 16, 4096, 5000,
                           8192, 8193, 16384 - 16, 31 * 1024 + 7, 65536};

// No update precedes the finalize, and the expected bytes are fixed here, so this check does not
// rely on the linked library.
TEST(XkBlake3, EmptyPlainHashIsTheTestVector) {
  const std::array<uint8_t, 32> expect = {0xaf, 0x13, 0x49, 0xb9, 0xf5, 0xf9, 0xa1, 0xa6, 0xa0, 0x40, 0x4d,
                                          0xea, 0x36, 0xdc, 0xc9, 0x49, 0x9b, 0xcb, 0x25, 0xc9, 0xad, 0xc1,
                                          0x12, 0xb7, 0xcc, 0x9a, 0x93, 0xca, 0xe4, 0x1f, 0x32, 0x62};
  EXPECT_EQ(own_hash(xk_b3_plain()), expect);
}

TEST(XkBlake3, PlainAndKeyedHashesEqualTheLibraryWholeOrSplit) {
  for (size_t len : kLengths) {
    const std::vector<uint8_t> data = pattern(len);
    // The cast gives the list a single element type; a bare nullptr would not deduce together with
    // kKey.
    for (const uint8_t* key : {static_cast<const uint8_t*>(nullptr), kKey}) {
      XkBlake3Hasher whole = key ? xk_b3_keyed(key) : xk_b3_plain();
      xk_b3_update(whole, data.data(), data.size());
      EXPECT_EQ(own_hash(whole), library_hash(data, key)) << "len " << len << (key ? " keyed" : " plain");
      // Pieces of 1, 63 and the rest give the same hash and the same state image.
      XkBlake3Hasher split = key ? xk_b3_keyed(key) : xk_b3_plain();
      size_t at = 0;
      // Clamping to what is left lets short inputs pass zero-length updates: length 1 gives 1, 0,
      // 0, and length 65 gives 1, 63, 1. The second piece ends exactly on a full block.
      for (size_t piece : {size_t(1), size_t(63), len}) {
        const size_t n = std::min(piece, len - at);
        xk_b3_update(split, data.data() + at, n);
        at += n;
      }
      // The whole images are compared, so bytes past the live stack or buffer must not depend on
      // how the input was split either.
      std::vector<uint8_t> a(kHasherImageBytes), b(kHasherImageBytes);
      xk_b3_export(whole, a.data());
      xk_b3_export(split, b.data());
      EXPECT_EQ(a, b) << "len " << len;
    }
  }
}

// Where the library's lazily merged stack holds what ours holds (not at even multiples of
// 2048, where it keeps an unmerged entry), the image is the library's state byte for byte;
// at every length, resuming the image over more bytes gives the library's hash.
TEST(XkBlake3, PrefixImageIsTheLibraryStateAndResumesToTheSameHash) {
  for (size_t len : kLengths) {
    const std::vector<uint8_t> data = pattern(len);
    std::vector<uint8_t> image(kHasherImageBytes);
    xk_build_prefix_states(data.data(), data.size(), kKey, image.data(), 1);
    // Length 0 is a multiple of 2048 too, but both stacks are empty there, so it can be compared.
    if (len % 2048 != 0 || len == 0) {
      blake3_hasher lib;
      static_assert(sizeof lib == kHasherImageBytes, "the library's hasher is the image");
      std::memset(&lib, 0, sizeof lib);
      blake3_hasher_init_keyed(&lib, kKey);
      blake3_hasher_update(&lib, data.data(), data.size());
      std::vector<uint8_t> want(kHasherImageBytes);
      std::memcpy(want.data(), &lib, sizeof lib);
      // The library leaves bytes past the live stack and the buffer as they were: compare
      // the live fields.
      const size_t live = kImageStack + 32 * size_t(want[kImageStackLen]);
      std::fill(want.begin() + kImageBuf + want[kImageBufLen], want.begin() + kImageBuf + 64, 0);
      EXPECT_TRUE(std::equal(image.begin(), image.begin() + live, want.begin())) << "len " << len;
    }
    for (size_t more : {size_t(16), size_t(1000), size_t(3000)}) {
      // Each tail starts from its own copy, so nothing written while resuming can reach the next
      // round.
      std::vector<uint8_t> scratch = image;
      XkImageState h;
      xk_b3_resume(scratch.data(), h);
      // Starting 3 bytes in makes the source pointer unaligned for word loads.
      const std::vector<uint8_t> tail = pattern(more + 3);
      xk_b3_update(h, tail.data() + 3, more);
      std::array<uint8_t, 32> got;
      xk_b3_finalize(h, got.data());
      std::vector<uint8_t> all = data;
      all.insert(all.end(), tail.begin() + 3, tail.end());
      EXPECT_EQ(got, library_hash(all, kKey)) << "len " << len << " + " << more;
    }
  }
}

TEST(XkBlake3, ZeroPrefixOfWholeChunksLessTheTail) {
  // The last chunk holds 1008 bytes: 15 compressed blocks and 48 buffered bytes, whatever the
  // chunk count. Completed chunks leave one stack entry per set bit of their number: 13 chunks
  // give counter 12 (binary 1100) and two entries. Flag 16 is BLAKE3's keyed-hash bit.
  for (uint64_t chunks : {1u, 2u, 3u, 8u, 13u}) {
    const std::vector<uint8_t> zeros(1024 * chunks - 16, 0);
    std::vector<uint8_t> image(kHasherImageBytes);
    xk_build_prefix_states(zeros.data(), zeros.size(), kKey, image.data(), 1);
    EXPECT_EQ(image[kImageBufLen], 48);
    EXPECT_EQ(image[kImageBlocks], 15);
    EXPECT_EQ(image[kImageCounter], chunks - 1);
    EXPECT_EQ(image[kImageStackLen], __builtin_popcountll(chunks - 1));
    EXPECT_EQ(image[kImageFlags], 16);
    XkBlake3Hasher h = xk_b3_keyed(kKey);
    xk_b3_update(h, zeros.data(), zeros.size());
    const uint8_t tail[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // These 16 bytes fill the buffered block to 64 and end the input exactly on a chunk edge.
    xk_b3_update(h, tail, 16);
    std::vector<uint8_t> whole = zeros;
    whole.insert(whole.end(), tail, tail + 16);
    EXPECT_EQ(own_hash(h), library_hash(whole, kKey));
  }
  // Exactly one chunk: the full chunk stays in the state.
  const std::vector<uint8_t> one(1024, 0);
  std::vector<uint8_t> image(kHasherImageBytes);
  xk_build_prefix_states(one.data(), one.size(), kKey, image.data(), 1);
  // A full last block has to wait: whether it ends the whole input, and so needs the root flag, is
  // known only at finalize or when more bytes arrive.
  EXPECT_EQ(image[kImageBufLen], 64);
  EXPECT_EQ(image[kImageBlocks], 15);
  EXPECT_EQ(image[kImageCounter], 0);
  EXPECT_EQ(image[kImageStackLen], 0);
}

TEST(XkBlake3, ImagesAreWrittenCountTimes) {
  const std::vector<uint8_t> data = pattern(3000);
  // The 0xab filler shows what was written: count 0 must leave all three slots alone, and count 2
  // must fill two equal images and leave the first byte of the third.
  std::vector<uint8_t> images(3 * kHasherImageBytes, 0xab);
  xk_build_prefix_states(data.data(), data.size(), kKey, images.data(), 0);
  EXPECT_EQ(images, std::vector<uint8_t>(3 * kHasherImageBytes, 0xab));
  xk_build_prefix_states(data.data(), data.size(), kKey, images.data(), 2);
  EXPECT_TRUE(std::equal(images.begin(), images.begin() + kHasherImageBytes, images.begin() + kHasherImageBytes));
  EXPECT_EQ(images[2 * kHasherImageBytes], 0xab);
}

}  // namespace
}  // namespace kovra::xk
