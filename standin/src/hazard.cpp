// The stand-in's cross-stream hazard checker. Every stream keeps a vector clock (how many
// operations of each stream are ordered before its next one); stream order, event waits,
// the legacy stream's implicit waits and host waits join clocks as CUDA orders work. An
// operation is checked when it is issued, against the ranges of earlier operations of other
// streams that are not yet known to be ordered before everything: an overlapping pair, one
// of them writing, that no clock orders is a race. The check does not depend on when the
// stand-in happens to run the work.

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

#include "state.h"

namespace kovra {
namespace standin {
namespace impl {

namespace {

// Takes the larger count per stream, with missing entries counting as 0: joining {1, 2, 5} into
// {3, 0} gives {3, 2, 5}. Joining can only add order, never remove it.
void join(VClock& into, const VClock& from) {
  if (into.size() < from.size()) into.resize(from.size(), 0);
  for (std::size_t i = 0; i < from.size(); ++i) into[i] = std::max(into[i], from[i]);
}

// Clocks grow on demand and differ in length; an absent entry means nothing of that stream is
// ordered yet.
std::uint64_t at(const VClock& c, std::uint32_t i) { return i < c.size() ? c[i] : 0; }

// 0 marks a stream without an id. The id is assigned once, on first use, and is the stream's index
// in every clock.
std::uint32_t hz_id(Stream& s) {
  if (s.hz_id == 0) s.hz_id = st().hz_next_id++;
  return s.hz_id;
}

// Created empty the first time a thread is seen, which means it has waited for nothing.
VClock& host_clock() { return st().hz_host[std::this_thread::get_id()]; }

// Accesses that every issuing thread has waited for are ordered before every later operation.
void prune() {
  // One issuing thread that has not waited is enough to keep a record: an operation with count 4
  // stays while any issuer's clock shows 3 for its stream.
  State& state = st();
  auto& h = state.hz_history;
  h.erase(std::remove_if(h.begin(), h.end(),
                         [&](const State::HzAccess& a) {
                           for (const auto& t : state.hz_issuers)
                             if (at(state.hz_host[t], a.stream) < a.count) return false;
                           return true;
                         }),
          h.end());
}

std::string stream_text(const void* handle) {
  if (handle == nullptr) return "legacy";
  std::ostringstream o;
  o << handle;
  return o.str();
}

// The number after the plus sign is the length in bytes, not the end address.
std::string range_text(std::uintptr_t begin, std::uintptr_t end, bool write) {
  std::ostringstream o;
  o << (write ? "writes " : "reads ") << reinterpret_cast<const void*>(begin) << "+" << (end - begin);
  return o.str();
}

// Ranges outside known allocations, symbol memory and empty ranges take no part in the check.
bool tracked(const void* p, std::size_t n) {
  std::uintptr_t base = 0;
  const Alloc* a = find_alloc(p, &base);
  return a != nullptr && a->kind != MemKind::symbol && n > 0;
}

// Demangled names of parameter types that carry no memory.
bool scalar_type(const std::string& t) {
  static const char* const kScalars[] = {"bool", "char", "signed char", "unsigned char", "short",
                                         "unsigned short", "int", "unsigned int", "long",
                                         "unsigned long", "long long", "unsigned long long",
                                         "float", "double", "__half", "dim3"};
  for (const char* s : kScalars)
    if (t == s) return true;
  return false;
}

}  // namespace

// Advances the stream's clock for one new operation, compares its accesses with the history and
// then adds them to it. The joins must come before the comparison, or work that is properly
// ordered would be reported.
void hz_issue(Stream& s, const std::string& label, const AccessList& accesses) {
  State& state = st();
  if (!state.hazard) return;
  const std::uint32_t id = hz_id(s);
  // The issuing thread's waits order everything it issues after them; the legacy stream waits
  // for the blocking streams of its device and they wait for it.
  state.hz_issuers.insert(std::this_thread::get_id());
  join(s.hz_clock, host_clock());
  if (s.legacy) {
    for (auto& [h, other] : state.streams)
      if (other->device == s.device && !(other->flags & cudaStreamNonBlocking)) join(s.hz_clock, other->hz_clock);
  } else if (!(s.flags & cudaStreamNonBlocking) && s.device < static_cast<int>(state.devices.size())) {
    // The reverse direction: a blocking stream takes over the legacy stream's clock, while a
    // non-blocking one gets no such order.
    join(s.hz_clock, state.devices[s.device].legacy->hz_clock);
  }
  const std::uint64_t count = ++s.hz_count;
  if (s.hz_clock.size() <= id) s.hz_clock.resize(id + 1, 0);
  // The stream's own entry equals the number of operations issued on it, so an event recorded now
  // covers this operation as well.
  s.hz_clock[id] = count;
  // An operation without memory accesses still had to advance the clock above.
  if (accesses.empty()) return;

  auto shared_label = std::make_shared<const std::string>(label);
  for (const MemoryAccess& acc : accesses) {
    if (!tracked(acc.ptr, acc.bytes)) continue;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(acc.ptr), end = begin + acc.bytes;
    for (const State::HzAccess& prev : state.hz_history) {
      // Ranges are half-open, so [0, 16) and [16, 32) do not overlap. Operations of the same
      // stream are ordered by the stream itself.
      if (prev.stream == id || prev.end <= begin || end <= prev.begin) continue;
      if (!prev.write && !acc.write) continue;
      // If the earlier operation was number 3 on its stream, a clock entry of 3 or more proves the
      // order, while 2 leaves the pair unordered.
      if (at(s.hz_clock, prev.stream) >= prev.count) continue;
      Race r;
      r.first = *prev.label;
      r.second = label;
      r.first_ptr = reinterpret_cast<const void*>(prev.begin);
      r.first_bytes = prev.end - prev.begin;
      r.first_write = prev.write;
      r.second_ptr = acc.ptr;
      r.second_bytes = acc.bytes;
      r.second_write = acc.write;
      r.first_stream = static_cast<cudaStream_t>(const_cast<void*>(prev.handle));
      r.second_stream = static_cast<cudaStream_t>(const_cast<void*>(s.handle));
      r.text = "race: " + r.first + " on stream " + stream_text(prev.handle) + " " +
               range_text(prev.begin, prev.end, prev.write) + ", then " + r.second + " on stream " +
               stream_text(s.handle) + " " + range_text(begin, end, acc.write) +
               ", with no stream order, event wait or host synchronisation between them";
      // One report per pair of operations is enough.
      const bool seen = std::any_of(state.races.begin(), state.races.end(), [&](const Race& o) {
        // Addresses are not compared, so further overlaps between the same labels and streams add
        // no new report.
        return o.first == r.first && o.second == r.second && o.first_stream == r.first_stream &&
               o.second_stream == r.second_stream;
      });
      if (!seen) {
        std::fprintf(stderr, "[standin] %s\n", r.text.c_str());
        state.races.push_back(std::move(r));
      }
    }
  }
  for (const MemoryAccess& acc : accesses) {
    if (!tracked(acc.ptr, acc.bytes)) continue;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(acc.ptr);
    // The stored count is what later operations compare their clocks with.
    state.hz_history.push_back(State::HzAccess{id, count, s.handle, begin, begin + acc.bytes, acc.write, shared_label});
  }
}

void hz_note(Activity::Kind kind, const std::string& kernel, const Stream& s) {
  if (!st().hazard) return;
  Activity a;
  a.kind = kind;
  a.kernel = kernel;
  a.stream = static_cast<cudaStream_t>(const_cast<void*>(s.handle));
  st().activity.push_back(std::move(a));
}

// Takes a snapshot, replacing that of an earlier recording; work issued on the stream afterwards
// is not covered by the event.
void hz_record_event(Stream& s, Event& ev) {
  if (!st().hazard) return;
  ev.hz_clock = s.hz_clock;
}

// Affects only operations issued on the stream after this wait.
void hz_wait_event(Stream& s, const Event& ev) {
  if (!st().hazard) return;
  join(s.hz_clock, ev.hz_clock);
}

// The calling thread now knows all work issued on the stream so far, and hz_issue passes that on
// to whatever the thread issues next, on any stream.
void hz_host_waits_stream(Stream& s) {
  if (!st().hazard) return;
  join(host_clock(), s.hz_clock);
  prune();
}

// Covers the work up to the recording of the event, not what the stream received later.
void hz_host_waits_event(const Event& ev) {
  if (!st().hazard) return;
  join(host_clock(), ev.hz_clock);
  prune();
}

// Joins every stream of the device, including the non-blocking ones that the legacy stream does
// not wait for.
void hz_host_waits_device(int device) {
  State& state = st();
  if (!state.hazard || device < 0 || device >= static_cast<int>(state.devices.size())) return;
  VClock& host = host_clock();
  join(host, state.devices[device].legacy->hz_clock);
  for (auto& [h, s] : state.streams)
    if (s->device == device) join(host, s->hz_clock);
  prune();
}

// Runs a pseudo-random part of the queued work to vary the execution order. The same seed and
// sequence of calls repeat the same choices. A state of 0 means off, and the generator cannot
// reach 0 from a nonzero state.
void hz_interleave(int device) {
  State& state = st();
  if (!state.hazard || state.interleave_state == 0) return;
  if (device < 0 || device >= static_cast<int>(state.devices.size())) return;
  auto next = [&] {
    // xorshift64
    std::uint64_t x = state.interleave_state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    state.interleave_state = x;
    return x;
  };
  // Holding shared pointers keeps the streams alive while flushing.
  std::vector<std::shared_ptr<Stream>> all{state.devices[device].legacy};
  for (auto& [h, s] : state.streams)
    if (s->device == device) all.push_back(s);
  // Fisher-Yates shuffle, so that no stream is favoured by its place in the map.
  for (std::size_t i = all.size(); i > 1; --i) std::swap(all[i - 1], all[next() % i]);
  // Any prefix of a stream's queue may run now: what it waits for runs with it.
  for (auto& s : all) {
    if (s->queue.empty()) continue;
    // n ranges from 0 to the whole queue. With three entries, n = 2 flushes up to the second one
    // and n = 0 leaves the stream alone.
    const std::size_t n = next() % (s->queue.size() + 1);
    if (n > 0) flush(*s, s->queue[n - 1].seq);
  }
}

// Finds out what memory a launch touches: a declaration for an exact name form comes first, then a
// pattern ending in '*', and last a guess from the twin's parameter types.
AccessList hz_launch_accesses(const Kernel& k, const detail::TwinEntry& twin, const LaunchCtx& ctx,
                              void** args) {
  State& state = st();
  for (const auto& f : k.forms) {
    auto it = state.access_decls.find(f);
    if (it != state.access_decls.end()) return it->second(ctx, args);
  }
  for (const auto& [name, fn] : state.access_decls)
    if (!name.empty() && name.back() == '*' && forms_match(k.forms, name)) return fn(ctx, args);
  AccessList out;
  if (!twin.typed) {
    add_problem("hazard checking: kernel " + k.name + " has a raw twin and no access declaration");
    return out;
  }
  for (std::size_t i = 0; i < twin.param_types.size(); ++i) {
    const std::string& t = twin.param_types[i];
    if (!t.empty() && t.back() == '*') {
      // args[i] points to the argument's value, so the pointer parameter itself is read through
      // it.
      const void* p = *static_cast<void* const*>(args[i]);
      // "float const*" counts as a read and "float*" as a write, even if the kernel only reads it.
      // The length is unknown, so the range extends to the end of the allocation.
      const bool is_const = t.size() >= 6 && t.compare(t.size() - 6, 6, "const*") == 0;
      out.push_back(MemoryAccess{p, bytes_to_allocation_end(p), !is_const});
    } else if (!scalar_type(t)) {
      // A by-value type that is not a known scalar might contain pointers, so it is reported
      // instead of being skipped silently.
      add_problem("hazard checking: kernel " + k.name + " takes a " + t +
                  " whose memory its twin does not declare (declare_access)");
    }
  }
  return out;
}

}  // namespace impl

using namespace impl;

// For an allocation of 256 bytes, a pointer 64 bytes into it gives 192. Unknown memory gives 0,
// which tracked() then drops.
std::size_t bytes_to_allocation_end(const void* p) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  std::uintptr_t base = 0;
  const Alloc* a = find_alloc(p, &base);
  if (a == nullptr) return 0;
  return base + a->size - reinterpret_cast<std::uintptr_t>(p);
}

// Starts a fresh recording whether switched on or off. Operation counts restart at 0, so all
// clocks must be cleared with them; an old clock would make new operations look ordered. Reported
// races and stream ids are kept.
void set_hazard_checking(bool on, std::uint64_t interleave_seed) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  State& s = st();
  s.hazard = on;
  s.interleave_state = interleave_seed;
  s.hz_history.clear();
  s.hz_host.clear();
  s.hz_issuers.clear();
  s.activity.clear();
  for (auto& [h, strm] : s.streams) {
    strm->hz_clock.clear();
    strm->hz_count = 0;
  }
  for (auto& d : s.devices) {
    d.legacy->hz_clock.clear();
    d.legacy->hz_count = 0;
  }
  for (auto& [h, ev] : s.events) ev->hz_clock.clear();
}

// Returns a copy made under the lock, so later launches do not change it.
std::vector<Activity> activity_log() {
  std::lock_guard<std::recursive_mutex> lock(mu());
  return st().activity;
}

std::vector<Race> races() {
  std::lock_guard<std::recursive_mutex> lock(mu());
  return st().races;
}

void clear_races() {
  std::lock_guard<std::recursive_mutex> lock(mu());
  st().races.clear();
}

void declare_raw_access(std::string name, std::function<AccessList(const LaunchCtx&, void** args)> fn) {
  detail::add_access(std::move(name), std::move(fn));
}

namespace detail {
// A second declaration under the same name replaces the first.
void add_access(std::string name, AccessFn fn) {
  std::lock_guard<std::recursive_mutex> lock(mu());
  st().access_decls[std::move(name)] = std::move(fn);
}
}  // namespace detail

}  // namespace standin
}  // namespace kovra
