#include "frame/cubin_elf.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace kovra::cubin {
namespace {

template <class T>
bool load(const uint8_t* data, size_t size, uint64_t off, T& out) {
  if (off > size || sizeof(T) > size - off) return false;
  std::memcpy(&out, data + off, sizeof(T));
  return true;
}

struct Section {
  uint32_t name_offset = 0;
  std::string name;
  uint32_t type = 0;
  uint64_t offset = 0, size = 0;
  uint32_t link = 0;
};

constexpr uint32_t kSymtab = 2;
constexpr uint8_t kFuncType = 2;        // STT_FUNC
constexpr uint8_t kGlobalBinding = 1;   // STB_GLOBAL
constexpr uint8_t kFormatWord = 4;      // EIFMT_SVAL: a sized payload follows
constexpr uint8_t kParamSize = 0x19;    // EIATTR_CBANK_PARAM_SIZE (2-byte value)
constexpr uint8_t kMaxThreads = 0x05;   // EIATTR_MAX_THREADS (x, y, z)
constexpr uint8_t kArchSpecific = 0x09; // .nv.compat: 1 for an "a" image
constexpr uint8_t kEntryOther = 0x10;   // st_other of a kernel's symbol (STO_CUDA_ENTRY)

// The section table of a 64-bit little-endian ELF with its names; empty with `error` set
// when it cannot be read.
std::vector<Section> read_sections(const uint8_t* data, size_t size, std::string& error) {
  uint64_t shoff = 0;
  uint16_t shentsize = 0, shnum = 0, shstrndx = 0;
  load(data, size, 0x28, shoff);
  load(data, size, 0x3a, shentsize);
  load(data, size, 0x3c, shnum);
  load(data, size, 0x3e, shstrndx);
  std::vector<Section> sections(shnum);
  for (uint16_t i = 0; i < shnum; ++i) {
    const uint64_t o = shoff + uint64_t(i) * shentsize;
    if (shentsize < 64 || !load(data, size, o, sections[i].name_offset) || !load(data, size, o + 4, sections[i].type) ||
        !load(data, size, o + 24, sections[i].offset) || !load(data, size, o + 32, sections[i].size) ||
        !load(data, size, o + 40, sections[i].link) || sections[i].offset > size ||
        sections[i].size > size - sections[i].offset) {
      if (sections[i].type != 8) {  // NOBITS sections hold no bytes
        error = "section table outside the image";
        return {};
      }
    }
  }
  if (shstrndx >= shnum) {
    error = "no section name table";
    return {};
  }
  const Section& names = sections[shstrndx];
  for (Section& s : sections) {
    const uint64_t at = names.offset + s.name_offset;
    for (uint64_t p = at; p < names.offset + names.size && data[p] != 0; ++p) s.name += char(data[p]);
  }
  return sections;
}

bool is_elf64(const uint8_t* data, size_t size) {
  return data != nullptr && size >= 64 && std::memcmp(data, "\x7f" "ELF", 4) == 0 && data[4] == 2 && data[5] == 1;
}

}  // namespace

ImageInfo read_image(const uint8_t* data, size_t size, const std::string& entry) {
  ImageInfo info;
  if (!is_elf64(data, size)) {
    info.error = "not a 64-bit little-endian ELF image";
    return info;
  }
  uint32_t flags = 0;
  load(data, size, 18, info.machine);
  load(data, size, 48, flags);
  // CUDA 13's ELF ABI keeps the target in bits 8..15 of e_flags; the earlier one (OS ABI 0x33,
  // ABI version 7 and below: the CUDA 12 assembler's sm_70 images) in bits 0..7.
  const bool old_abi = data[7] == 0x33 && data[8] < 8;
  info.sm = static_cast<int>(old_abi ? flags & 0xff : (flags >> 8) & 0xff);
  const std::vector<Section> sections = read_sections(data, size, info.error);
  if (sections.empty()) return info;
  info.elf = true;

  for (const Section& s : sections) {
    if (s.name == ".nv.compat") {
      for (uint64_t p = s.offset; p + 4 <= s.offset + s.size;) {
        const uint8_t fmt = data[p], attr = data[p + 1];
        if (attr == kArchSpecific && fmt != kFormatWord) info.arch_specific = data[p + 2] != 0;
        p += fmt == kFormatWord ? 4 + (data[p + 2] | (data[p + 3] << 8)) : 4;
      }
    } else if (s.name.rfind(".nv.info.", 0) == 0) {
      EntryInfo& e = info.entries[s.name.substr(9)];
      for (uint64_t p = s.offset; p + 4 <= s.offset + s.size;) {
        const uint8_t fmt = data[p], attr = data[p + 1];
        const uint16_t value = uint16_t(data[p + 2] | (data[p + 3] << 8));
        if (attr == kParamSize && fmt != kFormatWord) e.param_bytes = value;
        if (attr == kMaxThreads && fmt == kFormatWord && value >= 4) {
          load(data, size, p + 4, e.max_threads);
        }
        p += fmt == kFormatWord ? 4 + uint64_t(value) : 4;
      }
    } else if (s.name.rfind(".nv.shared.", 0) == 0 && s.name.rfind(".nv.shared.reserved", 0) != 0) {
      info.entries[s.name.substr(11)].shared_section = s.size;
    } else if (s.type == kSymtab && s.link < sections.size()) {
      const Section& strtab = sections[s.link];
      for (uint64_t p = s.offset; p + 24 <= s.offset + s.size; p += 24) {
        uint32_t name = 0;
        load(data, size, p, name);
        const uint8_t st_info = data[p + 4], st_other = data[p + 5];
        // Global functions, and the kernels of a unit that are static to it (local symbols
        // marked as entries): the runtime registers and launches those too.
        if ((st_info & 0xf) != kFuncType || ((st_info >> 4) != kGlobalBinding && (st_other & kEntryOther) == 0)) {
          continue;
        }
        const uint64_t at = strtab.offset + name;
        const uint64_t end = std::min<uint64_t>(strtab.offset + strtab.size, size);
        if (at >= end) continue;
        const void* nul = std::memchr(data + at, 0, size_t(end - at));
        if (nul == nullptr) continue;
        info.entries[std::string(reinterpret_cast<const char*>(data + at))].present = true;
      }
    }
  }
  // Info sections of functions that are not entries describe nothing launchable.
  for (auto it = info.entries.begin(); it != info.entries.end();) {
    it = it->second.present ? std::next(it) : info.entries.erase(it);
  }
  auto named = info.entries.find(entry);
  if (named != info.entries.end()) info.entry = named->second;
  return info;
}

std::vector<FatbinImage> read_fatbin(const uint8_t* data, size_t size) {
  // Header: u32 magic, u16 version, u16 header size, u64 size of the images that follow.
  // Each image: u16 kind, u16, u32 header size, u64 payload size, ..., u32 target at 28,
  // u64 flags at 40; the payload follows its header.
  std::vector<FatbinImage> images;
  uint32_t magic = 0;
  uint16_t header_size = 0;
  uint64_t body = 0;
  if (!load(data, size, 0, magic) || magic != kFatbinMagic || !load(data, size, 6, header_size) ||
      !load(data, size, 8, body) || header_size > size || body > size - header_size) {
    return images;
  }
  const uint64_t end = uint64_t(header_size) + body;
  for (uint64_t at = header_size; at + 48 <= end;) {
    uint16_t kind = 0;
    uint32_t image_header = 0, target = 0;
    uint64_t payload = 0, flags = 0;
    load(data, size, at, kind);
    load(data, size, at + 4, image_header);
    load(data, size, at + 8, payload);
    load(data, size, at + 28, target);
    load(data, size, at + 40, flags);
    if (image_header < 48 || image_header > end - at || payload > end - at - image_header) break;
    FatbinImage image;
    image.elf = kind == kFatbinElf;
    image.sm = static_cast<int>(target);
    image.compressed = (flags & kFatbinCompressed) != 0;
    image.header = data + at;
    image.data = data + at + image_header;
    image.size = payload;
    images.push_back(image);
    at += image_header + payload;
  }
  return images;
}

std::vector<uint8_t> host_object_fatbin(const uint8_t* data, size_t size) {
  if (!is_elf64(data, size)) return {};
  std::string error;
  for (const Section& s : read_sections(data, size, error)) {
    if (s.name == ".nv_fatbin" && s.type != 8) return std::vector<uint8_t>(data + s.offset, data + s.offset + s.size);
  }
  return {};
}

bool runs_on(const ImageInfo& info, int major, int minor) {
  if (!info.elf || info.machine != kMachineCuda) return false;
  const int cc = major * 10 + minor;
  return info.arch_specific ? info.sm == cc : (info.sm / 10 == major && info.sm % 10 <= minor);
}

}  // namespace kovra::cubin
