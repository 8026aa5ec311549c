// HandleRegistry: every handle this process has handed to the host and not
// yet released (servers, storage units, their lists, images and image
// lists). An entry point that takes a handle asks for a lease on it first;
// an unknown or released pointer gets no lease and is never dereferenced.
//
// A lease is shared (servers and storage units, which many host threads use
// at once) or exclusive (images and lists: one call at a time; a second call
// on the same handle waits for the first). Closing takes an exclusive lease,
// so a close waits for the calls running on the handle; when it releases the
// handle it retires the lease, which removes the entry before the memory is
// given back: a call that waited on the handle then finds it gone and is
// refused. Each registration carries a serial number, so a waiter never
// mistakes a new handle at a reused address for the one it waited on.
//
// The registry owns the handles it adopted: retiring (or removing) one is
// the one place its memory is given back, after the entry is gone and
// outside the registry's mutex (a handle's destruction may wait for work
// that takes leases of its own).
//
// Process-wide, one mutex and one condition variable; any host thread may
// call it. Nested leases are taken in the order image (or list) first, then
// its server; a close holds only the lease on what it closes.
#ifndef NIMBULON_RECORDS_HANDLEREGISTRY_H
#define NIMBULON_RECORDS_HANDLEREGISTRY_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Nimbulon {

enum class HandleKind { Server, Lsu, LsuList, Image, ImageList };
enum class HandleUse { Shared, Exclusive };

// "server", "storage-unit", ... for log lines.
const char* handleKindName(HandleKind kind);

class HandleRegistry {
 public:
  static HandleRegistry& instance();

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept { *this = static_cast<Lease&&>(other); }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    explicit operator bool() const { return registry_ != nullptr; }
    // Ends the lease; the handle stays registered.
    void release();
    // Ends the lease and removes the handle (an exclusive lease whose holder
    // releases the handle now); an adopted handle is destroyed.
    void retire();

   private:
    friend class HandleRegistry;
    Lease(HandleRegistry* registry, const void* handle, uint64_t serial, HandleUse use)
        : registry_(registry), handle_(handle), serial_(serial), use_(use) {}
    HandleRegistry* registry_ = nullptr;
    const void* handle_ = nullptr;
    uint64_t serial_ = 0;
    HandleUse use_ = HandleUse::Shared;
  };

  // Registers a handle that is about to be handed to the host and takes it
  // over; returns the pointer the host gets. Throws std::bad_alloc, the
  // handle then destroyed.
  template <typename Record>
  Record* adopt(std::unique_ptr<Record> handle, HandleKind kind) {
    Record* raw = handle.get();
    if (raw != nullptr) addOwned(raw, kind, std::shared_ptr<void>(std::move(handle)));
    return raw;
  }
  // Registers a handle that someone else owns (tests).
  void add(const void* handle, HandleKind kind);
  // Removes a handle (destroying it when adopted); nothing when it is
  // unknown.
  void remove(const void* handle);
  // A lease on a registered handle of that kind; an empty lease for null, an
  // unknown pointer, another kind, or a handle released while this call
  // waited for its turn.
  Lease acquire(const void* handle, HandleKind kind, HandleUse use);
  // Whether the handle is registered as that kind (tests and log lines).
  bool contains(const void* handle, HandleKind kind) const;
  // The number of calls waiting for their turn on the address (tests).
  size_t waiting(const void* handle) const;

 private:
  HandleRegistry() = default;
  struct Entry {
    HandleKind kind;
    uint64_t serial;
    uint32_t shared = 0;
    bool exclusive = false;
    std::shared_ptr<void> owned;  // null for a handle that was only added
  };
  void addOwned(const void* handle, HandleKind kind, std::shared_ptr<void> owned);
  void end(const void* handle, uint64_t serial, HandleUse use, bool retire);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<const void*, Entry> entries_;
  std::unordered_map<const void*, size_t> waiting_;
  uint64_t nextSerial_ = 1;
};

// A lease for an entry point, with a log line when the handle is refused
// (null handles are refused silently: they are the plain invalid argument).
HandleRegistry::Lease leaseFor(const char* entryName, const void* handle, HandleKind kind,
                               HandleUse use);

}  // namespace Nimbulon

#endif
