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

}  // namespace

ImageInfo read_image(const uint8_t* data, size_t size, const std::string& entry) {
  ImageInfo info;
  if (data == nullptr || size < 64 || std::memcmp(data, "\x7f" "ELF", 4) != 0 || data[4] != 2 ||
      data[5] != 1) {
    info.error = "not a 64-bit little-endian ELF image";
    return info;
  }
  uint32_t flags = 0;
  uint64_t shoff = 0;
  uint16_t shentsize = 0, shnum = 0, shstrndx = 0;
  load(data, size, 18, info.machine);
  load(data, size, 48, flags);
  load(data, size, 0x28, shoff);
  load(data, size, 0x3a, shentsize);
  load(data, size, 0x3c, shnum);
  load(data, size, 0x3e, shstrndx);
  info.sm = static_cast<int>((flags >> 8) & 0xff);
  std::vector<Section> sections(shnum);
  for (uint16_t i = 0; i < shnum; ++i) {
    const uint64_t o = shoff + uint64_t(i) * shentsize;
    if (shentsize < 64 || !load(data, size, o, sections[i].name_offset) || !load(data, size, o + 4, sections[i].type) ||
        !load(data, size, o + 24, sections[i].offset) || !load(data, size, o + 32, sections[i].size) ||
        !load(data, size, o + 40, sections[i].link) || sections[i].offset > size ||
        sections[i].size > size - sections[i].offset) {
      if (sections[i].type != 8) {  // NOBITS sections hold no bytes
        info.error = "section table outside the image";
        return info;
      }
    }
  }
  if (shstrndx >= shnum) {
    info.error = "no section name table";
    return info;
  }
  const Section& names = sections[shstrndx];
  for (Section& s : sections) {
    const uint64_t at = names.offset + s.name_offset;
    for (uint64_t p = at; p < names.offset + names.size && data[p] != 0; ++p) s.name += char(data[p]);
  }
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
        const uint8_t st_info = data[p + 4];
        if ((st_info & 0xf) != kFuncType || (st_info >> 4) != kGlobalBinding) continue;
        const uint64_t at = strtab.offset + name;
        const uint64_t end = std::min<uint64_t>(strtab.offset + strtab.size, size);
        if (at >= end) continue;
        const void* nul = std::memchr(data + at, 0, size_t(end - at));
        if (nul == nullptr) continue;
        info.entries[std::string(reinterpret_cast<const char*>(data + at))].present = true;
      }
    }
  }
  // Info sections of functions that are not global entries describe nothing launchable.
  for (auto it = info.entries.begin(); it != info.entries.end();) {
    it = it->second.present ? std::next(it) : info.entries.erase(it);
  }
  auto named = info.entries.find(entry);
  if (named != info.entries.end()) info.entry = named->second;
  return info;
}

bool runs_on(const ImageInfo& info, int major, int minor) {
  if (!info.elf || info.machine != kMachineCuda) return false;
  const int cc = major * 10 + minor;
  return info.arch_specific ? info.sm == cc : (info.sm / 10 == major && info.sm % 10 <= minor);
}

}  // namespace kovra::cubin
