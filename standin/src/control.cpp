// Test control of the stand-in: devices, twins and their lookup, faults, launch log, images.

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>

#include "state.h"

namespace kovra {
namespace standin {
namespace impl {

std::recursive_mutex& mu() {
  static auto* m = new std::recursive_mutex;  // leaked: used by static constructors and atexit
  return *m;
}

State& st() {
  static auto* s = new State;
  return *s;
}

int& current_device() {
  static thread_local int d = 0;
  return d;
}
cudaError_t& last_error() {
  static thread_local cudaError_t e = cudaSuccess;
  return e;
}
// Negative while no device is executing on this thread; symbol_address() then falls back to the
// current device.
int& executing_device() {
  static thread_local int d = -1;
  return d;
}
std::string& executing_kernel() {
  static thread_local std::string k;
  return k;
}

void ensure_devices() {
  State& s = st();
  if (s.devices_initialised) return;
  // Set before parsing, so a malformed device list is reported once and leaves no devices, instead
  // of being parsed again on each call.
  s.devices_initialised = true;
  std::vector<DeviceDesc> descs;
  try {
    descs = default_devices();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[standin] KOVRA_STANDIN_DEVICES: %s; using no device\n", e.what());
  }
  for (auto& d : descs) {
    Device dev;
    dev.desc = d;
    s.devices.push_back(std::move(dev));
  }
  for (std::size_t i = 0; i < s.devices.size(); ++i) {
    auto& d = s.devices[i];
    // A negative bus number means unassigned: device 0 gets bus 1, device 1 gets bus 2.
    if (d.desc.pci_bus < 0) d.desc.pci_bus = static_cast<int>(i) + 1;
    d.legacy = std::make_shared<Stream>();
    d.legacy->device = static_cast<int>(i);
    d.legacy->legacy = true;
  }
}

// An index outside the device list yields cudaSuccess, so callers needn't check the range first.
cudaError_t sticky_error(int device) {
  auto& d = st().devices;
  return device >= 0 && device < static_cast<int>(d.size()) ? d[device].sticky : cudaSuccess;
}

void add_problem(const std::string& text) {
  std::fprintf(stderr, "[standin] %s\n", text.c_str());
  st().problems.push_back(text);
}

// Counts one call of the named function against its queued faults and returns the code of the one
// that fires, or 0. The scan stops at the fault that fires, so later entries don't count that
// call: with nth 1 and nth 2 queued for one function, calls 1 and 3 fail.
int take_fault(const std::string& function) {
  auto& faults = st().faults;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->function != function) continue;
    if (--it->countdown == 0) {
      const int code = it->code;
      faults.erase(it);
      return code;
    }
  }
  return 0;
}

// A fault named by the prefix alone applies to any kernel; "prefix:name" applies to kernels whose
// forms match the name. Unlike take_fault(), the scan covers the whole list, so each matching
// fault counts this launch. If several reach zero together, all are removed and the first one's
// code is returned.
int take_launch_fault(const Kernel& k, const char* prefix) {
  int code = 0;
  auto& faults = st().faults;
  const std::string any = prefix;
  const std::string one = any + ":";
  for (auto it = faults.begin(); it != faults.end();) {
    bool hit = it->function == any;
    if (!hit && it->function.rfind(one, 0) == 0) hit = forms_match(k.forms, it->function.substr(one.size()));
    if (hit && --it->countdown == 0) {
      if (code == 0) code = it->code;
      it = faults.erase(it);
    } else {
      ++it;
    }
  }
  return code;
}

// ---------------------------------------------------------------------------------------
// Names

namespace {

// Returns the input unchanged, with *ok false, when it isn't a valid mangled name.
std::string demangle(const std::string& mangled, bool* ok) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  *ok = status == 0 && out != nullptr;
  std::string r = *ok ? std::string(out) : mangled;
  // __cxa_demangle allocates its result with malloc, so it must be released with free, which also
  // accepts null.
  std::free(out);
  return r;
}

// Removes the static prefix -rdc gives internal-linkage entities:
// "__nv_static_<n>__" followed by an n-character module id.
std::string strip_rdc_prefix(const std::string& name) {
  static const char kPrefix[] = "__nv_static_";
  if (name.rfind(kPrefix, 0) != 0) return name;
  // sizeof counts the terminating NUL, hence the minus one: p starts at 12, on the first digit.
  std::size_t p = sizeof(kPrefix) - 1;
  std::size_t n = 0;
  while (p < name.size() && std::isdigit(static_cast<unsigned char>(name[p]))) n = n * 10 + (name[p++] - '0');
  if (name.compare(p, 2, "__") != 0) return name;
  // For "__nv_static_3__abcfoo", p is 13 after the digit and n is 3, so p becomes 18 and "foo"
  // remains. A length that runs past the end leaves the name unchanged.
  p += 2 + n;
  return p <= name.size() ? name.substr(p) : name;
}

bool is_open(char c) { return c == '(' || c == '<' || c == '['; }
bool is_close(char c) { return c == ')' || c == '>' || c == ']'; }

}  // namespace

// Lists the spellings of a name from most to least specific, without duplicates.
// "_Z3addILi4EEvPfi" gives itself, "void add<4>(float*, int)", "add<4>" and "add", with params
// "float*" and "int". The order matters because find_twin() takes the first form that has an exact
// entry. Both output pointers may be null; has_signature becomes true only when a parameter list
// was found.
std::vector<std::string> name_forms(const std::string& mangled, bool* has_signature,
                                    std::vector<std::string>* params) {
  std::vector<std::string> forms;
  auto add = [&](const std::string& f) {
    if (!f.empty() && std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(f);
  };
  add(mangled);
  const std::string stripped = strip_rdc_prefix(mangled);
  add(stripped);
  bool ok = false;
  const std::string full = demangle(stripped, &ok);
  if (has_signature) *has_signature = false;
  if (!ok || full.empty()) return forms;
  add(full);
  if (full.back() != ')') return forms;  // a variable, not a function
  // The parameter list: the parenthesised group that ends the name.
  int depth = 0;
  std::size_t open = std::string::npos;
  // Scanning from the end with a depth count finds the partner of the last ')'. In "f(void
  // (*)(int))" that is the parenthesis right after f, not one belonging to the function pointer
  // type.
  for (std::size_t i = full.size(); i-- > 0;) {
    if (full[i] == ')') ++depth;
    if (full[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) return forms;
  if (params) {
    params->clear();
    // Subtracting 2 leaves out both enclosing parentheses.
    const std::string list = full.substr(open + 1, full.size() - open - 2);
    int pd = 0;
    std::string cur;
    for (char c : list) {
      if (is_open(c)) ++pd;
      if (is_close(c)) --pd;
      // Only a comma outside brackets separates parameters, so "Pair<int, float>, int" gives two,
      // not three.
      if (c == ',' && pd == 0) {
        params->push_back(cur);
        cur.clear();
        continue;
      }
      // Drops the space the demangler puts after a comma; spaces inside a parameter stay.
      if (cur.empty() && c == ' ') continue;
      cur += c;
    }
    if (!cur.empty()) params->push_back(cur);
  }
  if (has_signature) *has_signature = true;
  // Without parameters; a template function's name starts with its return type.
  std::string base = full.substr(0, open);
  int d = 0;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (is_open(base[i])) ++d;
    if (is_close(base[i])) --d;
    if (base[i] == ' ' && d == 0) {
      base = base.substr(i + 1);
      // The wrap to the largest value makes the loop's ++i restart at 0 on the shortened name. d
      // is already 0 here, so "void add<4>" becomes "add<4>", while spaces inside brackets cut
      // nothing.
      i = static_cast<std::size_t>(-1);
    }
  }
  add(base);
  std::string plain;
  d = 0;
  // The depth rises before the append test and falls after it, so both angle brackets are dropped
  // along with what they enclose.
  for (char c : base) {
    if (c == '<') ++d;
    if (d == 0) plain += c;
    if (c == '>') --d;
  }
  add(plain);
  return forms;
}

// A trailing '*' makes the name a prefix pattern that any one form may satisfy; without it, a form
// must be equal to the name.
bool forms_match(const std::vector<std::string>& forms, const std::string& name) {
  if (!name.empty() && name.back() == '*') {
    const std::string prefix = name.substr(0, name.size() - 1);
    for (const auto& f : forms)
      if (f.rfind(prefix, 0) == 0) return true;
    return false;
  }
  return std::find(forms.begin(), forms.end(), name) != forms.end();
}

// An exact entry for any form beats every pattern, however long the pattern is.
std::shared_ptr<const detail::TwinEntry> find_twin(const std::vector<std::string>& forms) {
  auto& twins = st().twins;
  for (const auto& f : forms) {
    auto it = twins.find(f);
    if (it != twins.end()) return it->second;
  }
  // Prefix patterns, longest first.
  std::shared_ptr<const detail::TwinEntry> best;
  for (const auto& [name, entry] : twins) {
    if (name.empty() || name.back() != '*') continue;
    // With "add*" and "add<4*" both registered, "add<4>" goes to the longer one. Between patterns
    // of equal length the first one visited stays.
    if (forms_match(forms, name) && (!best || name.size() > best->name.size())) best = entry;
  }
  return best;
}

// ---------------------------------------------------------------------------------------
// Images

namespace {

// Copied straight from the first 16 bytes of the image, so the field order and widths are the file
// layout.
struct FatHeader {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t header_size;
  std::uint64_t fat_size;
};
constexpr std::uint32_t kFatMagic = 0xBA55ED50u;
constexpr std::uint32_t kWrapperMagic = 0x466243b1u;
constexpr std::uint16_t kKindPtx = 1;
constexpr std::uint16_t kKindElf = 2;
constexpr std::uint32_t kArchSpecificFlag = 0x100000u;

// Returns false only on a wrong magic number, before u is touched, so read_image() can then try
// the same bytes as an ELF.
bool read_fatbin(const unsigned char* p, Unit& u) {
  FatHeader h;
  std::memcpy(&h, p, sizeof h);
  if (h.magic != kFatMagic) return false;
  std::size_t off = h.header_size;
  const std::size_t end = h.header_size + h.fat_size;
  // An entry is read only if 48 bytes remain, which covers the fields picked out below.
  while (off + 48 <= end) {
    std::uint16_t kind;
    std::uint32_t ehs, arch, flags;
    std::uint64_t payload;
    std::memcpy(&kind, p + off, 2);
    std::memcpy(&ehs, p + off + 4, 4);
    std::memcpy(&payload, p + off + 8, 8);
    std::memcpy(&arch, p + off + 28, 4);
    std::memcpy(&flags, p + off + 40, 4);
    // A zero header size ends the walk; with an empty payload, off would otherwise never advance.
    if (ehs == 0) break;
    if (kind == kKindElf) {
      u.sass.push_back(static_cast<int>(arch));
      // sass and sass_specific are parallel arrays that unit_covers() indexes together, so each
      // push to one needs a push to the other.
      u.sass_specific.push_back((flags & kArchSpecificFlag) != 0);
    } else if (kind == kKindPtx) {
      u.ptx.push_back(static_cast<int>(arch));
    }
    // The next entry starts after both header and payload: a 64-byte header with a 1000-byte
    // payload moves off by 1064.
    off += ehs + payload;
  }
  u.known = true;
  return true;
}

// The per-function info records of a cubin: {format, attribute, u16 value or payload size}.
template <class Fn>
void for_each_info_record(const unsigned char* p, std::uint64_t off, std::uint64_t size, Fn fn) {
  for (std::uint64_t at = off; at + 4 <= off + size;) {
    std::uint16_t value;
    std::memcpy(&value, p + at + 2, 2);
    // In format 4 the 16-bit field is a length, not a value, so the callback gets 0 in its place.
    fn(p[at + 1], p[at] == 4 ? std::uint16_t(0) : value);
    at += p[at] == 4 ? 4u + value : 4u;  // format 4 carries a payload of `value` bytes
  }
}

// A cubin: a 64-bit little-endian ELF for the CUDA machine (190). Anything else is not an
// image the driver can load.
bool read_elf(const unsigned char* p, Unit& u) {
  if (std::memcmp(p, "\x7f" "ELF", 4) != 0 || p[4] != 2 || p[5] != 1) return false;
  std::uint16_t machine;
  std::memcpy(&machine, p + 18, 2);
  if (machine != 190) return false;
  std::uint32_t flags;
  std::memcpy(&flags, p + 48, 4);  // e_flags of an ELF64 header
  std::uint64_t shoff;
  std::uint16_t shentsize, shnum, shstrndx;
  std::memcpy(&shoff, p + 0x28, 8);
  std::memcpy(&shentsize, p + 0x3a, 2);
  std::memcpy(&shnum, p + 0x3c, 2);
  std::memcpy(&shstrndx, p + 0x3e, 2);
  bool specific = false;
  // Reads name offset, file offset and size from section header i. The fields are copied with
  // memcpy because the image needn't be aligned for direct access.
  auto section = [&](int i, std::uint32_t* name, std::uint64_t* off, std::uint64_t* size) {
    const unsigned char* h = p + shoff + std::uint64_t(i) * shentsize;
    std::memcpy(name, h, 4);
    std::memcpy(off, h + 24, 8);
    std::memcpy(size, h + 32, 8);
  };
  // Headers shorter than 64 bytes would make the fixed offsets run into the next one. If this test
  // fails, no kernels or parameter sizes are collected and elf isn't set here, but the target
  // below is still recorded.
  if (shentsize >= 64 && shstrndx < shnum) {
    std::uint32_t n;
    std::uint64_t names_off, names_size;
    section(shstrndx, &n, &names_off, &names_size);
    for (int i = 0; i < shnum; ++i) {
      std::uint32_t name;
      std::uint64_t off, size;
      section(i, &name, &off, &size);
      const std::string sname(reinterpret_cast<const char*>(p + names_off + name));
      // .nv.compat attribute 9: machine code for exactly one capability (an "a" target).
      if (sname == ".nv.compat") {
        for_each_info_record(p, off, size, [&](int attr, std::uint16_t v) {
          if (attr == 0x09) specific = v != 0;
        });
      } else if (sname.rfind(".nv.info.", 0) == 0) {
        for_each_info_record(p, off, size, [&](int attr, std::uint16_t v) {
          // ".nv.info." is nine characters long, so substr(9) leaves the kernel's name as the key.
          if (attr == 0x19) u.param_bytes[sname.substr(9)] = v;  // the parameter block's size
        });
      }
    }
    // The kernels: global function symbols (SHT_SYMTAB entries of STT_FUNC, STB_GLOBAL).
    for (int i = 0; i < shnum; ++i) {
      const unsigned char* h = p + shoff + std::uint64_t(i) * shentsize;
      std::uint32_t type, link;
      std::memcpy(&type, h + 4, 4);
      std::memcpy(&link, h + 40, 4);
      // A symbol table's link field is the index of the section holding its names, so it must be a
      // valid section number before it is followed.
      if (type != 2 || link >= shnum) continue;
      std::uint32_t n;
      std::uint64_t off, size, str_off, str_size;
      section(i, &n, &off, &size);
      section(static_cast<int>(link), &n, &str_off, &str_size);
      // An ELF64 symbol takes 24 bytes; a shorter remainder at the end is ignored.
      for (std::uint64_t at = off; at + 24 <= off + size; at += 24) {
        std::uint32_t name;
        std::memcpy(&name, p + at, 4);
        const unsigned char info = p[at + 4];
        // The low four bits hold the symbol type and the high four the binding, so only an info
        // byte of 0x12 passes.
        if ((info & 0xf) == 2 && (info >> 4) == 1 && name < str_size)
          u.entries.insert(reinterpret_cast<const char*>(p + str_off + name));
      }
    }
    u.elf = true;
  }
  // Target: bits 8..15 of e_flags in CUDA 13's ELF ABI, bits 0..7 in the earlier one (OS ABI
  // 0x33, ABI version 7 and below: the CUDA 12 assembler's sm_70 images).
  const bool old_abi = p[7] == 0x33 && p[8] < 8;
  // The result is major times ten plus minor. In the newer layout flags of 0x5a00 give 0x5a, or
  // 90; in the older one a low byte of 0x46 gives 70.
  u.sass.push_back(static_cast<int>(old_abi ? flags & 0xff : (flags >> 8) & 0xff));
  u.sass_specific.push_back(specific);
  u.known = true;
  return true;
}

}  // namespace

// The result is never a null pointer: a null or unrecognised image returns a Unit that neither
// reader has filled in.
std::shared_ptr<Unit> read_image(const void* image) {
  auto u = std::make_shared<Unit>();
  if (!image) return u;
  const auto* p = static_cast<const unsigned char*>(image);
  std::uint32_t magic;
  std::memcpy(&magic, p, 4);
  if (magic == kWrapperMagic) {
    // __fatBinC_Wrapper_t: {int magic; int version; const unsigned long long* data; ...}
    const unsigned char* data;
    // The data pointer follows two 4-byte integers, hence offset 8.
    std::memcpy(&data, p + 8, sizeof data);
    if (data) read_fatbin(data, *u);
    return u;
  }
  if (!read_fatbin(p, *u)) read_elf(p, *u);
  return u;
}

// Decides whether a device of the given compute capability can run something in the unit. Machine
// code needs the same major and a minor no higher than the device's: 80 covers 8.6, but 89
// doesn't. Code marked specific needs an exact match. PTX works for any capability from its own
// upwards, even across majors, so PTX 80 covers 9.0. A unit whose contents aren't known is
// accepted.
bool unit_covers(const Unit& u, int major, int minor) {
  if (!u.known) return true;
  const int cc = major * 10 + minor;
  for (std::size_t i = 0; i < u.sass.size(); ++i) {
    const int a = u.sass[i];
    if (u.sass_specific[i] ? a == cc : (a / 10 == major && a % 10 <= minor)) return true;
  }
  for (int a : u.ptx)
    if (a <= cc) return true;
  return false;
}

}  // namespace impl

// ---------------------------------------------------------------------------------------
// Public test API

using namespace impl;

std::vector<DeviceDesc> parse_devices(const std::string& text) {
  std::vector<DeviceDesc> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) {
      if (end == text.size()) break;
      continue;
    }
    // major.minor:name:sms:memory_gib (the name may not contain ':')
    const std::size_t c1 = entry.find(':');
    const std::size_t c3 = entry.rfind(':');
    // The fields are split at the first colon and the last two. With fewer than three colons c2 is
    // missing or not beyond c1, and the entry is refused. Testing c3 for 0 keeps c3 - 1 from
    // wrapping.
    const std::size_t c2 = c3 == std::string::npos || c3 == 0 ? std::string::npos : entry.rfind(':', c3 - 1);
    if (c1 == std::string::npos || c2 == std::string::npos || c2 <= c1)
      throw std::invalid_argument("device entry needs major.minor:name:sms:memory_gib: '" + entry + "'");
    DeviceDesc d;
    const std::string cc = entry.substr(0, c1);
    const std::size_t dot = cc.find('.');
    char* e1 = nullptr;
    char* e2 = nullptr;
    char* e3 = nullptr;
    char* e4 = nullptr;
    if (dot == std::string::npos) throw std::invalid_argument("bad compute capability in '" + entry + "'");
    const std::string maj = cc.substr(0, dot), min = cc.substr(dot + 1);
    d.major = static_cast<int>(std::strtol(maj.c_str(), &e1, 10));
    d.minor = static_cast<int>(std::strtol(min.c_str(), &e2, 10));
    d.name = entry.substr(c1 + 1, c2 - c1 - 1);
    const std::string sms = entry.substr(c2 + 1, c3 - c2 - 1);
    const std::string mem = entry.substr(c3 + 1);
    d.multiprocessors = static_cast<int>(std::strtol(sms.c_str(), &e3, 10));
    const double gib = std::strtod(mem.c_str(), &e4);
    // An end pointer that isn't on the terminating NUL means trailing text, so "8x" is refused.
    // Empty fields need their own tests because they also leave the pointer on the NUL.
    if (maj.empty() || min.empty() || *e1 || *e2 || sms.empty() || *e3 || mem.empty() || *e4 || gib < 0 ||
        d.multiprocessors < 0)
      throw std::invalid_argument("malformed device entry '" + entry + "'");
    // Fractions are allowed: 1.5 GiB becomes 1610612736 bytes.
    d.memory_bytes = static_cast<std::uint64_t>(gib * double(1ull << 30));
    out.push_back(d);
  }
  return out;
}

// With the variable unset there is one device with DeviceDesc's defaults. A malformed value
// throws; ensure_devices() catches that, while reset() lets it through.
std::vector<DeviceDesc> default_devices() {
  const char* env = std::getenv("KOVRA_STANDIN_DEVICES");
  if (!env) return {DeviceDesc{}};
  return parse_devices(env);
}

void set_devices(const std::vector<DeviceDesc>& descs) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  State& s = st();
  // Keeps a later ensure_devices() from adding the default devices to this list.
  s.devices_initialised = true;
  s.devices.clear();
  s.streams.clear();
  s.events.clear();
  for (std::size_t i = 0; i < descs.size(); ++i) {
    Device d;
    d.desc = descs[i];
    if (d.desc.pci_bus < 0) d.desc.pci_bus = static_cast<int>(i) + 1;
    d.legacy = std::make_shared<Stream>();
    d.legacy->device = static_cast<int>(i);
    d.legacy->legacy = true;
    s.devices.push_back(std::move(d));
  }
  // Allocations outlive the device list, so their bytes are charged again to the new device with
  // the same index. Those whose index no longer exists are charged to none.
  for (auto& [base, a] : s.allocs)
    if (a.kind == MemKind::device && a.device < static_cast<int>(s.devices.size()))
      s.devices[a.device].allocated += a.size;
  for (auto& [host, v] : s.vars) v->per_device.clear();  // storage stays allocated (leaked)
  // The current device is per thread, so this affects the calling thread only.
  current_device() = 0;
}

std::vector<DeviceDesc> devices() {
  std::lock_guard<std::recursive_mutex> lock(mu());
  ensure_devices();
  std::vector<DeviceDesc> out;
  for (auto& d : st().devices) out.push_back(d.desc);
  return out;
}

void set_driver_present(bool present) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  st().driver_present = present;
}

// An index outside the list gives a default PrimaryContext; the matching setter ignores such an
// index.
PrimaryContext primary_context(int device) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  ensure_devices();
  auto& d = st().devices;
  return device >= 0 && device < static_cast<int>(d.size()) ? d[device].ctx : PrimaryContext{};
}

void set_primary_context(int device, PrimaryContext state) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  ensure_devices();
  auto& d = st().devices;
  if (device >= 0 && device < static_cast<int>(d.size())) d[device].ctx = state;
}

void reset() {
  std::lock_guard<std::recursive_mutex> lock(mu());
  // The default list is built before anything is cleared, so a parse error leaves the state as it
  // was. Registered twins, live allocations and the keep_log setting survive a reset.
  set_devices(default_devices());
  State& s = st();
  s.driver_present = true;
  s.log.clear();
  s.faults.clear();
  s.problems.clear();
  s.block_order = BlockOrder::linear;
  s.block_seed = 1;
  set_hazard_checking(false);
  s.races.clear();
  // Function attributes belong to the devices' contexts, which a reset ends.
  for (auto& entry : s.kernels) entry.second->max_dynamic_smem.clear();
  last_error() = cudaSuccess;
}

namespace detail {

void add_twin(TwinEntry entry) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  State& s = st();
  // The name is copied first because entry is moved from on the next line.
  const std::string name = entry.name;
  // Registering a name again replaces its entry; anyone still holding the old shared_ptr keeps a
  // valid one.
  s.twins[name] = std::make_shared<const TwinEntry>(std::move(entry));
  ++s.twin_generation;
}

std::string demangle_type(const std::type_info& t) {
  int status = 0;
  char* out = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string r = status == 0 && out ? out : t.name();
  std::free(out);
  return r;
}

}  // namespace detail

void register_raw_twin(std::string name, RawTwin twin) {
  detail::TwinEntry e;
  e.name = std::move(name);
  e.bind = std::move(twin);
  detail::add_twin(std::move(e));
}

void remove_twin(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  st().twins.erase(name);
  // The generation advances even if no twin had that name, so a changed number doesn't prove that
  // the table differs.
  ++st().twin_generation;
}

std::vector<std::string> lookup_names(const std::string& device_name) {
  return name_forms(device_name, nullptr, nullptr);
}

void set_block_order(BlockOrder order, std::uint64_t seed) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  st().block_order = order;
  st().block_seed = seed;
}

// Calls fn once per block of the grid and takes no lock itself. An empty grid makes no calls.
void for_each_block(const LaunchCtx& ctx, const std::function<void(const dim3&)>& fn) {
  const std::uint64_t gx = ctx.grid.x, gy = ctx.grid.y, gz = ctx.grid.z;
  const std::uint64_t n = gx * gy * gz;
  // x varies fastest, then y, then z: in a 4 by 3 by 2 grid, index 17 is x = 1, y = 4 % 3 = 1, z =
  // 17 / 12 = 1.
  auto visit = [&](std::uint64_t i) { fn(dim3(unsigned(i % gx), unsigned((i / gx) % gy), unsigned(i / (gx * gy)))); };
  if (st().block_order == BlockOrder::linear) {
    for (std::uint64_t i = 0; i < n; ++i) visit(i);
    return;
  }
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937_64 rng(st().block_seed);
  // Swaps each position, from the last down, with one at or below it, so every index still occurs
  // exactly once. The generator's sequence is fixed by the standard, so a seed gives the same
  // order with any standard library; std::shuffle doesn't promise that.
  for (std::uint64_t i = n; i > 1; --i) std::swap(order[i - 1], order[rng() % i]);
  for (std::uint64_t i : order) visit(i);
}

std::vector<LaunchRecord> launch_log() {
  std::lock_guard<std::recursive_mutex> lock(mu());
  return st().log;
}

void clear_launch_log() {
  std::lock_guard<std::recursive_mutex> lock(mu());
  st().log.clear();
}

void keep_launch_log(bool keep) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  st().keep_log = keep;
  // Switching the log off also discards the records already kept.
  if (!keep) st().log.clear();
}

// Matches against all forms of the logged kernel name, so a mangled name, a plain name or a
// pattern ending in '*' can be used.
std::vector<LaunchRecord> launches_of(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  std::vector<LaunchRecord> out;
  for (const auto& r : st().log)
    if (forms_match(name_forms(r.kernel, nullptr, nullptr), name)) out.push_back(r);
  return out;
}

std::vector<std::string> problems() {
  std::lock_guard<std::recursive_mutex> lock(mu());
  return st().problems;
}

void inject_fault(const std::string& function, int nth, int code) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  // nth counts from 1. Lower values are raised to 1 because the countdown is decremented before it
  // is compared with 0; starting at 0 it would go to -1 and miss.
  st().faults.push_back(Fault{function, nth < 1 ? 1 : nth, code});
}

void clear_faults() {
  std::lock_guard<std::recursive_mutex> lock(mu());
  st().faults.clear();
}

std::size_t live_allocations() {
  std::lock_guard<std::recursive_mutex> lock(mu());
  std::size_t n = 0;
  // Storage belonging to device symbols is left out; the comparison adds 1 for each of the others.
  for (const auto& [b, a] : st().allocs) n += a.kind != MemKind::symbol;
  return n;
}

std::size_t live_allocation_bytes() {
  std::lock_guard<std::recursive_mutex> lock(mu());
  std::size_t n = 0;
  for (const auto& [b, a] : st().allocs) n += a.kind != MemKind::symbol ? a.size : 0;
  return n;
}

std::size_t pending_operations() {
  std::lock_guard<std::recursive_mutex> lock(mu());
  std::size_t n = 0;
  // Each device's legacy stream hangs off the device, so its queue is added separately from those
  // in the streams table.
  for (const auto& d : st().devices) n += d.legacy->queue.size();
  for (const auto& [h, s] : st().streams) n += s->queue.size();
  return n;
}

void* symbol_address(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  ensure_devices();
  State& s = st();
  Var* found = nullptr;
  int matches = 0;
  for (auto& [host, v] : s.vars) {
    if (forms_match(v->forms, name)) {
      if (!found) found = v.get();
      ++matches;
    }
  }
  if (!found) {
    add_problem("no device variable named '" + name + "'");
    return nullptr;
  }
  // An ambiguous name is recorded as a problem, but the first match is still used.
  if (matches > 1) add_problem("device variable name '" + name + "' is ambiguous (give it a unique name)");
  // While a kernel is executing on this thread, its device decides which copy is meant, not the
  // thread's current device.
  return var_storage(*found, executing_device() >= 0 ? executing_device() : current_device());
}

// Returns the architectures of the first matching kernel that has a unit, in the form 86 for 8.6,
// or an empty list if there is none. PTX entries aren't included.
std::vector<int> kernel_architectures(const std::string& kernel) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  for (auto& [stub, k] : st().kernels)
    if (forms_match(k->forms, kernel) && k->unit) return k->unit->sass;
  return {};
}

}  // namespace standin
}  // namespace kovra
