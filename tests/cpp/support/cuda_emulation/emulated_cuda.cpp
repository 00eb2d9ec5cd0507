/*
 * Emulates the CUDA runtime in host memory, so code written against it can run without a GPU, with
 * failures injected on demand and misuse recorded. Copies, memsets, event records and kernel
 * launches are queued on their stream; the queue runs on the calling thread when a synchronize, a
 * stream destroy or a copy into pageable memory flushes it. Entry points that touch shared state
 * lock mutex_, and the helpers they call rely on that lock. A failed call leaves its code in a
 * last error kept per thread, while a fault in queued work marks the whole device. ScopedEmulation
 * installs an emulation as the process-wide CUDA API and removes it again.
 */
#include "cuda_emulation/emulated_cuda.hpp"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "mlark/executor/device_count.hpp"
#include "mlark/executor/executor.hpp"

namespace mw_test {

namespace err = mw::cuda_error;

namespace {

// Fresh device and page-locked memory holds all-ones bytes (a NaN as float or
// double), so a value read before anything wrote it cannot pass for a result.
constexpr unsigned char fresh_memory_byte = 0xFF;

std::string hex(const void* p) {
    std::ostringstream s;
    s << p;
    return s.str();
}

}  // namespace

// The sizes of used_ and sticky_ come from the member devices_, not from the parameter, which has
// already been moved from. devices_ must therefore be initialised before the other two.
EmulatedCuda::EmulatedCuda(std::vector<EmulatedDevice> devices)
    : devices_(std::move(devices)), used_(devices_.size(), 0), sticky_(devices_.size(), err::success) {}

EmulatedCuda::~EmulatedCuda() = default;

// Counts k from now rather than from construction. If the call has been made 3 times, k = 2 arms
// the fifth call overall; k = 0 names a call already past and does not fire. Several failures can
// be armed for the same call.
void EmulatedCuda::fail_at(CudaCall call, size_t k, mw::CudaError error) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t c = static_cast<size_t>(call);
    injections_.emplace(c, std::make_pair(counts_[c] + k, error));
}

// Unlike fail_at, this stays in force for every later count query until it is set back to success.
void EmulatedCuda::fail_device_count(mw::CudaError error) {
    std::lock_guard<std::mutex> lock(mutex_);
    device_count_error_ = error;
}

void EmulatedCuda::set_kernel_time(std::chrono::microseconds t) {
    std::lock_guard<std::mutex> lock(mutex_);
    kernel_time_ = t;
}

size_t EmulatedCuda::calls(CudaCall call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[static_cast<size_t>(call)];
}

size_t EmulatedCuda::live_device_allocations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Freed allocations keep their map entry, so the live flag has to be tested as well. A device
    // index of 0 or more marks device memory; page-locked memory carries -1.
    return static_cast<size_t>(std::count_if(allocations_.begin(), allocations_.end(),
                                             [](const auto& a) { return a.second.live && a.second.device >= 0; }));
}

size_t EmulatedCuda::live_host_allocations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(allocations_.begin(), allocations_.end(),
                                             [](const auto& a) { return a.second.live && a.second.device < 0; }));
}

size_t EmulatedCuda::live_streams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return s->live; }));
}

size_t EmulatedCuda::live_events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [](const auto& e) { return e->live; }));
}

size_t EmulatedCuda::used_memory(int device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // at() throws std::out_of_range for a device that does not exist; a negative index turns into
    // a huge size_t and throws too.
    return used_.at(static_cast<size_t>(device));
}

std::vector<std::string> EmulatedCuda::misuse() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return misuse_;
}

int EmulatedCuda::device_of_this_thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_device();
}

// ---------------------------------------------------------------------------

mw::CudaError EmulatedCuda::fail(mw::CudaError error) {
    // Errors are kept per thread, and a newer failure replaces an unread one. Successful calls do
    // not come through here, so they leave an earlier error in place.
    last_error_[std::this_thread::get_id()] = error;
    return error;
}

// Advances the call's counter and reports whether this very call was armed to fail. It must run
// exactly once per emulated call, before any other check, or the positions given to fail_at would
// shift. The code is only handed back through error; recording it with fail is up to the caller.
bool EmulatedCuda::injected(CudaCall call, mw::CudaError* error) {
    const size_t c = static_cast<size_t>(call);
    const size_t k = ++counts_[c];
    auto range = injections_.equal_range(c);
    // Entries are not removed after they fire. The counter only grows, so each one can match a
    // single call.
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.first == k) {
            *error = it->second.second;
            return true;
        }
    }
    return false;
}

// A thread that has not called set_device is on device 0. That holds even with an empty device
// list, which is why callers test devices_.empty() before using the result as an index.
int EmulatedCuda::current_device() const {
    auto it = device_of_thread_.find(std::this_thread::get_id());
    return it == device_of_thread_.end() ? 0 : it->second;
}

void EmulatedCuda::note_misuse(const std::string& what) { misuse_.push_back(what); }

// Finds the allocation that holds the whole range [p, p + bytes), where p may point into its
// middle. Freed allocations are returned too, so that callers can tell a use after free from an
// unknown address; they must check live themselves.
EmulatedCuda::Allocation* EmulatedCuda::find(const void* p, size_t bytes, bool want_device) {
    const auto addr = reinterpret_cast<uintptr_t>(p);
    // upper_bound gives the first allocation starting after addr, so the one before it is the only
    // candidate that could contain addr.
    auto it = allocations_.upper_bound(addr);
    if (it == allocations_.begin()) return nullptr;
    --it;
    Allocation& a = it->second;
    // The length is compared with what is left after the offset, so a huge bytes value cannot wrap
    // an addition. For 256 bytes at 0x1000, p = 0x10F0 has offset 240: 16 bytes fit and 17 do not.
    // With bytes = 0 even the one-past-the-end address is accepted.
    if (addr - it->first > a.bytes || bytes > a.bytes - (addr - it->first)) return nullptr;
    if (want_device != (a.device >= 0)) return nullptr;
    return &a;
}

// Looks the handle up by comparing addresses and does not dereference it, so an arbitrary pointer
// ends as a misuse note instead of a crash. Streams of another device are refused as well, since
// the calling thread must have the stream's device current. On nullptr the misuse is already
// noted, but the last error is not set.
EmulatedCuda::Stream* EmulatedCuda::live_stream(mw::CudaStream s, const char* call) {
    for (auto& st : streams_) {
        if (st.get() != s) continue;
        if (!st->live) {
            note_misuse(std::string(call) + ": destroyed stream");
            return nullptr;
        }
        if (st->device != current_device()) {
            note_misuse(std::string(call) + ": stream of device " + std::to_string(st->device) + " used on device " +
                        std::to_string(current_device()));
            return nullptr;
        }
        return st.get();
    }
    note_misuse(std::string(call) + ": unknown stream " + hex(s));
    return nullptr;
}

// Notes the misuse and returns a code without touching the last error, so callers pass the result
// through fail. The order matters: liveness is tested before the device, so freed memory is
// reported as a use after free whichever device owned it.
mw::CudaError EmulatedCuda::check_device_range(const void* p, size_t bytes, const Stream* s, const char* call) {
    Allocation* a = find(p, bytes, true);
    if (a == nullptr) {
        note_misuse(std::string(call) + ": " + std::to_string(bytes) + " bytes at " + hex(p) +
                    " are not device memory");
        return err::invalid_value;
    }
    if (!a->live) {
        note_misuse(std::string(call) + ": use after free of device memory at " + hex(p));
        return err::illegal_address;
    }
    if (a->device != s->device) {
        note_misuse(std::string(call) + ": memory of device " + std::to_string(a->device) + " used on device " +
                    std::to_string(s->device));
        return err::invalid_value;
    }
    return err::success;
}

// Only stores the work. Anything the closure captures must stay valid until a flush runs it,
// possibly on another thread.
void EmulatedCuda::enqueue(Stream& s, std::function<mw::CudaError()> run) {
    s.ops.push_back(Op{s.next_seq++, std::move(run)});
}

// Runs queued work in order up to and including seq; 0 means the entire queue. With ops 4, 5 and 6
// waiting, flush(s, 5) runs 4 and 5 and leaves 6. It runs with mutex_ held, so neither an op nor a
// kernel body may call an entry point that takes that lock.
void EmulatedCuda::flush(Stream& s, uint64_t seq) {
    while (!s.ops.empty() && (seq == 0 || s.ops.front().seq <= seq)) {
        // The op is taken off the queue before it runs, so it is gone whether it succeeds, faults
        // or is skipped.
        Op op = std::move(s.ops.front());
        s.ops.pop_front();
        // Work behind a fault never runs, as on a device whose context is lost.
        if (sticky_[static_cast<size_t>(s.device)] != err::success) continue;
        const mw::CudaError e = op.run();
        // The fault belongs to the device, so its other streams stop running work too. As later
        // ops are skipped, the first fault is the one that stays. The thread's last error is not
        // set here; callers do that after checking sticky.
        if (e != err::success) sticky_[static_cast<size_t>(s.device)] = e;
    }
}

mw::CudaError EmulatedCuda::sticky(int device) const { return sticky_[static_cast<size_t>(device)]; }

// ---------------------------------------------------------------------------

mw::CudaError EmulatedCuda::get_device_count(int* count) {
    std::lock_guard<std::mutex> lock(mutex_);
    *count = 0;
    mw::CudaError e = err::success;
    // A failure armed for this particular call takes precedence over the standing device count
    // error.
    if (injected(CudaCall::GetDeviceCount, &e)) return fail(e);
    if (device_count_error_ != err::success) return fail(device_count_error_);
    *count = static_cast<int>(devices_.size());
    return err::success;
}

mw::CudaError EmulatedCuda::set_device(int device) {
    std::lock_guard<std::mutex> lock(mutex_);
    mw::CudaError e = err::success;
    if (injected(CudaCall::SetDevice, &e)) return fail(e);
    if (device < 0 || static_cast<size_t>(device) >= devices_.size()) return fail(err::invalid_device);
    // The choice affects the calling thread only; other threads keep their own current device.
    device_of_thread_[std::this_thread::get_id()] = device;
    return err::success;
}

mw::CudaError EmulatedCuda::get_device(int* device) {
    std::lock_guard<std::mutex> lock(mutex_);
    mw::CudaError e = err::success;
    if (injected(CudaCall::GetDevice, &e)) return fail(e);
    if (devices_.empty()) return fail(err::no_device);
    *device = current_device();
    return err::success;
}

mw::CudaError EmulatedCuda::mem_get_info(size_t* free_bytes, size_t* total_bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    mw::CudaError e = err::success;
    if (injected(CudaCall::MemGetInfo, &e)) return fail(e);
    if (devices_.empty()) return fail(err::no_device);
    const auto d = static_cast<size_t>(current_device());
    *total_bytes = devices_[d].memory;
    *free_bytes = devices_[d].memory - used_[d];
    return err::success;
}

mw::CudaError EmulatedCuda::device_get_attribute(int* value, int attribute, int device) {
    std::lock_guard<std::mutex> lock(mutex_);
    mw::CudaError e = err::success;
    if (injected(CudaCall::DeviceGetAttribute, &e)) return fail(e);
    if (device < 0 || static_cast<size_t>(device) >= devices_.size()) return fail(err::invalid_device);
    // The multiprocessor count is the only attribute emulated. A caller that needs another one
    // gets invalid_value until it is added here.
    if (attribute != mw::cuda_attribute_multiprocessor_count) return fail(err::invalid_value);
    *value = devices_[static_cast<size_t>(device)].multiprocessors;
    return err::success;
}

mw::CudaError EmulatedCuda::malloc_device(void** ptr, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    *ptr = nullptr;
    mw::CudaError e = err::success;
    if (injected(CudaCall::Malloc, &e)) return fail(e);
    if (devices_.empty()) return fail(err::no_device);
    const int d = current_device();
    const auto du = static_cast<size_t>(d);
    // Compares with the remaining memory instead of adding to used_, which could overflow for a
    // huge request. With 1000 bytes in total and 600 used, 400 succeeds and 401 fails.
    if (bytes > devices_[du].memory - used_[du]) return fail(err::memory_allocation);
    Allocation a;
    a.bytes = bytes;
    a.device = d;
    // A request for zero bytes still reserves one, so it gets an address of its own to serve as
    // its key in allocations_. Only the requested size is stored and charged to the device.
    a.memory.reset(new unsigned char[std::max<size_t>(bytes, 1)]);
    std::memset(a.memory.get(), fresh_memory_byte, std::max<size_t>(bytes, 1));
    *ptr = a.memory.get();
    used_[du] += bytes;
    // The key is read from *ptr because the allocation is moved into the map here. The move hands
    // over ownership of the buffer without changing its address.
    allocations_.emplace(reinterpret_cast<uintptr_t>(*ptr), std::move(a));
    return err::success;
}

mw::CudaError EmulatedCuda::free_device(void* ptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    mw::CudaError e = err::success;
    if (injected(CudaCall::Free, &e)) return fail(e);
    if (ptr == nullptr) return err::success;
    // An exact lookup, unlike find: only the start address of an allocation can be freed, not a
    // pointer into it.
    auto it = allocations_.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == allocations_.end() || it->second.device < 0) {
        note_misuse("cudaFree: " + hex(ptr) + " is not the start of a device allocation");
        return fail(err::invalid_value);
    }
    Allocation& a = it->second;
    if (!a.live) {
        note_misuse("cudaFree: double free of " + hex(ptr));
        return fail(err::invalid_value);
    }
    if (a.device != current_device()) {
        note_misuse("cudaFree: memory of device " + std::to_string(a.device) + " released on device " +
                    std::to_string(current_device()));
        return fail(err::invalid_value);
    }
    // The bytes stay reserved (never handed out again), so a later touch is
    // recognised as a use after free.
    a.live = false;
    // The device gets its capacity back although the host bytes behind the allocation stay
    // reserved, so repeated allocate and free cycles do not exhaust the emulated memory.
    used_[static_cast<size_t>(a.device)] -= a.bytes;
    return err::success;
}

mw::CudaError EmulatedCuda::host_alloc(void** ptr, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    *ptr = nullptr;
    mw::CudaError e = err::success;
    if (injected(CudaCall::HostAlloc, &e)) return fail(e);
    Allocation a;
    a.bytes = bytes;
    // -1 marks the memory as page-locked rather than owned by a device. It does not count towards
    // any device's used memory.
    a.device = -1;
    a.memory.reset(new unsigned char[std::max<size_t>(bytes, 1)]);
    std::memset(a.memory.get(), fresh_memory_byte, std::max<size_t>(bytes, 1));
    *ptr = a.memory.get();
    allocations_.emplace(reinterpret_cast<uintptr_t>(*ptr), std::move(a));
    return err::success;
}

mw::CudaError EmulatedCuda::free_host(void* ptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    mw::CudaError e = err::success;
    if (injected(CudaCall::FreeHost, &e)) return fail(e);
    if (ptr == nullptr) return err::success;
    auto it = allocations_.find(reinterpret_cast<uintptr_t>(ptr));
    // An unknown address, device memory and a second free all end in the same misuse note.
    if (it == allocations_.end() || it->second.device >= 0 || !it->second.live) {
        note_misuse("cudaFreeHost: " + hex(ptr) + " is not a live page-locked allocation");
        return fail(err::invalid_value);
    }
    // The entry stays in the map, so a queued copy that holds a pointer to it can still read the
    // flag and report the early release.
    it->second.live = false;
    return err::success;
}

// The checks every enqueue makes: injection, a live stream of the current
// device, the device range on that device, and no earlier fault on it.
mw::CudaError EmulatedCuda::admit(CudaCall call, mw::CudaStream stream, const void* device_ptr, size_t bytes,
                                  const char* what, Stream** s) {
    mw::CudaError e = err::success;
    // Injection is checked before the arguments, so the call is counted even when its stream or
    // range is bad, and an injected failure adds no misuse note.
    if (injected(call, &e)) return fail(e);
    *s = live_stream(stream, what);
    if (*s == nullptr) return fail(err::invalid_resource_handle);
    if ((e = check_device_range(device_ptr, bytes, *s, what)) != err::success) return fail(e);
    // Once a device has faulted, new work is refused with the original fault code instead of being
    // queued and skipped.
    if (sticky((*s)->device) != err::success) return fail(sticky((*s)->device));
    return err::success;
}

// A copy between device memory and page-locked memory runs when the stream
// gets there; the page-locked side must still be allocated then.
void EmulatedCuda::enqueue_pinned_copy(Stream& s, void* dst, const void* src, size_t bytes, Allocation* pinned) {
    // Captures the allocation record as well as the addresses, because whether the page-locked
    // side is still allocated can only be judged when the copy runs.
    enqueue(s, [this, dst, src, bytes, pinned] {
        if (!pinned->live) {
            note_misuse("cudaMemcpyAsync: page-locked memory freed before the copy ran");
            return err::illegal_address;
        }
        // The source is read now, not when the copy was requested, so a caller that changes a
        // page-locked source before synchronizing sends the changed bytes.
        std::memcpy(dst, src, bytes);
        return err::success;
    });
}

mw::CudaError EmulatedCuda::memcpy_to_device_async(void* dst, const void* src, size_t bytes, mw::CudaStream stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stream* s = nullptr;
    const mw::CudaError e = admit(CudaCall::MemcpyToDevice, stream, dst, bytes, "cudaMemcpyAsync", &s);
    if (e != err::success) return e;
    // A range that is not wholly inside one page-locked allocation is not found and is handled as
    // pageable memory.
    Allocation* pinned = find(src, bytes, false);
    if (pinned != nullptr && pinned->live) {
        enqueue_pinned_copy(*s, dst, src, bytes, pinned);
        return err::success;
    }
    // Pageable source: staged now, so the caller may reuse it at once.
    auto staged = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(src),
                                                               static_cast<const unsigned char*>(src) + bytes);
    // The closure shares ownership of the staged bytes, which keeps them alive until the copy has
    // run or been skipped.
    enqueue(*s, [dst, staged] {
        // data() of an empty vector may be null, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (!staged->empty()) std::memcpy(dst, staged->data(), staged->size());
        return err::success;
    });
    return err::success;
}

mw::CudaError EmulatedCuda::memcpy_to_host_async(void* dst, const void* src, size_t bytes, mw::CudaStream stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stream* s = nullptr;
    const mw::CudaError e = admit(CudaCall::MemcpyToHost, stream, src, bytes, "cudaMemcpyAsync", &s);
    if (e != err::success) return e;
    Allocation* pinned = find(dst, bytes, false);
    if (pinned != nullptr && pinned->live) {
        enqueue_pinned_copy(*s, dst, src, bytes, pinned);
        return err::success;
    }
    // Into pageable memory the copy is synchronous.
    flush(*s);
    // The flush itself may have faulted after admit found the device in order. Without this second
    // check, a result that was never computed would be copied out as a success.
    if (sticky(s->device) != err::success) return fail(sticky(s->device));
    std::memcpy(dst, src, bytes);
    return err::success;
}

mw::CudaError EmulatedCuda::memset_async(void* ptr, int value, size_t bytes, mw::CudaStream stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stream* s = nullptr;
    const mw::CudaError e = admit(CudaCall::Memset, stream, ptr, bytes, "cudaMemsetAsync", &s);
    if (e != err::success) return e;
    enqueue(*s, [ptr, value, bytes] {
        std::memset(ptr, value, bytes);
        return err::success;
    });
    return err::success;
}

mw::CudaError EmulatedCuda::stream_create(mw::CudaStream* stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    *stream = nullptr;
    mw::CudaError e = err::success;
    if (injected(CudaCall::StreamCreate, &e)) return fail(e);
    if (devices_.empty()) return fail(err::no_device);
    auto s = std::make_unique<Stream>();
    s->device = current_device();
    *stream = s.get();
    // The handle given out is the address of the Stream object. The vector owns it through a
    // unique_ptr, so the handle stays valid when the vector grows.
    streams_.push_back(std::move(s));
    return err::success;
}

mw::CudaError EmulatedCuda::stream_destroy(mw::CudaStream stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    mw::CudaError e = err::success;
    if (injected(CudaCall::StreamDestroy, &e)) return fail(e);
    Stream* s = live_stream(stream, "cudaStreamDestroy");
    if (s == nullptr) return fail(err::invalid_resource_handle);
    // Work already enqueued still completes.
    flush(*s);
    // The object is kept and only marked dead. Its address cannot be reused by a new stream, so
    // later use is recognised, and events recorded on it still point to an existing object. A
    // fault raised by the final flush is not returned here; it stays with the device.
    s->live = false;
    return err::success;
}

mw::CudaError EmulatedCuda::stream_synchronize(mw::CudaStream stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    mw::CudaError e = err::success;
    if (injected(CudaCall::StreamSynchronize, &e)) return fail(e);
    Stream* s = live_stream(stream, "cudaStreamSynchronize");
    if (s == nullptr) return fail(err::invalid_resource_handle);
    flush(*s);
    if (sticky(s->device) != err::success) return fail(sticky(s->device));
    return err::success;
}

mw::CudaError EmulatedCuda::event_create(mw::CudaEvent* event) {
    std::lock_guard<std::mutex> lock(mutex_);
    *event = nullptr;
    mw::CudaError e = err::success;
    if (injected(CudaCall::EventCreate, &e)) return fail(e);
    if (devices_.empty()) return fail(err::no_device);
    auto ev = std::make_unique<Event>();
    ev->device = current_device();
    *event = ev.get();
    events_.push_back(std::move(ev));
    return err::success;
}

mw::CudaError EmulatedCuda::event_destroy(mw::CudaEvent event) {
    std::lock_guard<std::mutex> lock(mutex_);
    mw::CudaError e = err::success;
    if (injected(CudaCall::EventDestroy, &e)) return fail(e);
    for (auto& ev : events_) {
        if (ev.get() != event) continue;
        // Leaves the loop for the misuse note below, so a second destroy is reported just like an
        // unknown handle.
        if (!ev->live) break;
        if (ev->device != current_device()) {
            note_misuse("cudaEventDestroy: event of device " + std::to_string(ev->device) + " released on device " +
                        std::to_string(current_device()));
            return fail(err::invalid_resource_handle);
        }
        ev->live = false;
        return err::success;
    }
    note_misuse("cudaEventDestroy: " + hex(event) + " is not a live event");
    return fail(err::invalid_resource_handle);
}

mw::CudaError EmulatedCuda::event_record(mw::CudaEvent event, mw::CudaStream stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    mw::CudaError e = err::success;
    if (injected(CudaCall::EventRecord, &e)) return fail(e);
    Stream* s = live_stream(stream, "cudaEventRecord");
    if (s == nullptr) return fail(err::invalid_resource_handle);
    for (auto& ev : events_) {
        if (ev.get() != event || !ev->live) continue;
        if (ev->device != s->device) {
            note_misuse("cudaEventRecord: event of device " + std::to_string(ev->device) + " on a stream of device " +
                        std::to_string(s->device));
            return fail(err::invalid_resource_handle);
        }
        // An empty op serves as the marker for the event's place in the queue.
        enqueue(*s, [] { return err::success; });
        ev->stream = s;
        // enqueue has already advanced next_seq, so the marker's number is one less. If next_seq
        // was 7, the marker is op 7, next_seq is now 8 and the event stores 7. Recording again
        // overwrites this and moves the event to the later point.
        ev->seq = s->next_seq - 1;
        return err::success;
    }
    note_misuse("cudaEventRecord: " + hex(event) + " is not a live event");
    return fail(err::invalid_resource_handle);
}

mw::CudaError EmulatedCuda::event_synchronize(mw::CudaEvent event) {
    std::lock_guard<std::mutex> lock(mutex_);
    mw::CudaError e = err::success;
    if (injected(CudaCall::EventSynchronize, &e)) return fail(e);
    for (auto& ev : events_) {
        if (ev.get() != event || !ev->live) continue;
        if (ev->stream == nullptr) return err::success;  // never recorded: nothing to wait for
        // Runs the stream only as far as the marker; work queued after the record stays pending.
        // If the marker has already run, nothing is left to do up to that number.
        flush(*ev->stream, ev->seq);
        if (sticky(ev->device) != err::success) return fail(sticky(ev->device));
        return err::success;
    }
    note_misuse("cudaEventSynchronize: " + hex(event) + " is not a live event");
    return fail(err::invalid_resource_handle);
}

// Returns nothing, so a refused launch shows only in the thread's last error, which the caller has
// to query. A fault while the kernel runs appears later, when the stream is synchronized.
void EmulatedCuda::launch_kernel(const mw::KernelLaunch& l) {
    std::lock_guard<std::mutex> lock(mutex_);
    mw::CudaError e = err::success;
    if (injected(CudaCall::Launch, &e)) {
        fail(e);
        return;
    }
    if (devices_.empty()) {
        fail(err::no_device);
        return;
    }
    // Multiplied in 64 bits so that the product of 32-bit sizes is not cut short. The total has
    // its own limit besides those per axis: a 32 x 32 x 2 block passes every axis but has 2048
    // threads and is refused.
    const uint64_t threads = uint64_t(l.block.x) * l.block.y * l.block.z;
    if (l.block.x == 0 || l.block.y == 0 || l.block.z == 0 || l.grid.x == 0 || l.grid.y == 0 || l.grid.z == 0 ||
        threads > 1024 || l.block.x > 1024 || l.block.y > 1024 || l.block.z > 64 || l.grid.x > 2147483647u ||
        l.grid.y > 65535 || l.grid.z > 65535) {
        fail(err::invalid_configuration);
        return;
    }
    const int d = current_device();
    if (!devices_[static_cast<size_t>(d)].kernel_image) {
        fail(err::no_kernel_image);
        return;
    }
    Stream* s = live_stream(l.stream, "kernel launch");
    if (s == nullptr) {
        fail(err::invalid_resource_handle);
        return;
    }
    for (size_t k = 0; k < l.buffer_count; ++k) {
        // The launch carries no buffer sizes, so a length of 0 checks only that each pointer lies
        // in live memory of the stream's device.
        if ((e = check_device_range(l.buffers[k], 0, s, "kernel launch")) != err::success) {
            fail(e);
            return;
        }
    }
    // The arguments are copied because the kernel runs at a later flush, when the caller's
    // argument block may be gone.
    auto args = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(l.args),
                                                             static_cast<const unsigned char*>(l.args) + l.args_size);
    const auto thread_fn = l.host_thread;
    const mw::Dim3 grid = l.grid;
    const mw::Dim3 block = l.block;
    enqueue(*s, [this, args, thread_fn, grid, block] {
        mw::CudaError fault = err::success;
        // Counted when the kernel runs, not when it is launched. Kernels skipped after a fault do
        // not count, and an injected error here becomes the device's fault.
        if (injected(CudaCall::KernelRun, &fault)) return fault;
        // The wait happens during the flush with mutex_ held, so other threads' calls into the
        // emulation wait as well.
        if (kernel_time_.count() > 0) std::this_thread::sleep_for(kernel_time_);
        // The threads run one after another, with x varying fastest, and each block finishes
        // before the next one starts. A grid of 2 x 1 x 1 with blocks of 4 x 1 x 1 makes 8 calls:
        // block 0 with tx 0 to 3, then block 1.
        for (uint32_t bz = 0; bz < grid.z; ++bz)
            for (uint32_t by = 0; by < grid.y; ++by)
                for (uint32_t bx = 0; bx < grid.x; ++bx)
                    for (uint32_t tz = 0; tz < block.z; ++tz)
                        for (uint32_t ty = 0; ty < block.y; ++ty)
                            for (uint32_t tx = 0; tx < block.x; ++tx)
                                thread_fn(args->data(), mw::Dim3{bx, by, bz}, mw::Dim3{tx, ty, tz}, block);
        return err::success;
    });
}

mw::CudaError EmulatedCuda::get_last_error() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = last_error_.find(std::this_thread::get_id());
    if (it == last_error_.end()) return err::success;
    const mw::CudaError e = it->second;
    // Reading clears the error, so a second call returns success; peek_at_last_error leaves it in
    // place.
    last_error_.erase(it);
    return e;
}

mw::CudaError EmulatedCuda::peek_at_last_error() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = last_error_.find(std::this_thread::get_id());
    return it == last_error_.end() ? err::success : it->second;
}

// Returns string literals, so the result needs no freeing and stays valid after the emulation is
// gone.
const char* EmulatedCuda::error_string(mw::CudaError error) {
    switch (error) {
        case err::success:
            return "emulated: no error";
        case err::invalid_value:
            return "emulated: invalid argument";
        case err::memory_allocation:
            return "emulated: out of memory";
        case err::invalid_configuration:
            return "emulated: invalid launch configuration";
        case err::insufficient_driver:
            return "emulated: driver too old for this runtime";
        case err::no_device:
            return "emulated: no CUDA device";
        case err::invalid_device:
            return "emulated: invalid device ordinal";
        case err::no_kernel_image:
            return "emulated: no kernel image for this device";
        case err::invalid_resource_handle:
            return "emulated: invalid resource handle";
        case err::illegal_address:
            return "emulated: illegal memory access";
        case err::launch_failure:
            return "emulated: kernel failed while running";
        default:
            return "emulated: unrecognized error code";
    }
}

// ---------------------------------------------------------------------------

namespace {

std::atomic<EmulatedCuda*> active_emulation{nullptr};

// Reports no devices unless an emulation is active.
size_t emulated_device_count() { return active_emulation.load() ? mw::cuda_runtime_device_count() : 0; }

std::vector<EmulatedDevice> uniform_devices(size_t count, size_t memory) {
    EmulatedDevice d;
    d.memory = memory;
    return std::vector<EmulatedDevice>(count, d);
}

}  // namespace

// devices is copied into the emulation rather than moved, because the body still needs its size.
ScopedEmulation::ScopedEmulation(std::vector<EmulatedDevice> devices)
    : cuda_(std::make_unique<EmulatedCuda>(devices)), previous_(mw::set_cuda_api(cuda_.get())) {
    // Published before the counter is installed, since emulated_device_count would answer 0 while
    // the pointer is still null.
    active_emulation.store(cuda_.get());
    mw::detail::set_device_counter(&emulated_device_count);
    if (!devices.empty()) mw::default_executor().limit_gpus(devices.size());
}

ScopedEmulation::ScopedEmulation(size_t device_count, size_t memory_per_device)
    : ScopedEmulation(uniform_devices(device_count, memory_per_device)) {}

// Runs before the members are destroyed, so cuda_ still exists while the pool drains. The device
// counter and the active pointer are then cleared, and the API that was installed before this
// object is put back.
ScopedEmulation::~ScopedEmulation() {
    // The pool's workers may be finishing a job's bookkeeping; nothing of this
    // emulation may be touched after it goes.
    if (auto pool = mw::default_executor().gpu()) pool->wait_for_all();
    mw::detail::set_device_counter(nullptr);
    active_emulation.store(nullptr);
    mw::set_cuda_api(previous_);
}

}  // namespace mw_test
