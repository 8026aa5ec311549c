#include "records/HandleRegistry.h"

#include "common/Log.h"
#include "host/sts_errors.h"
#include "records/Codes.h"
#include "records/LogIdentity.h"

namespace Nimbulon {

const char* handleKindName(HandleKind kind) {
  switch (kind) {
    case HandleKind::Server:
      return "server";
    case HandleKind::Lsu:
      return "storage-unit";
    case HandleKind::LsuList:
      return "storage-unit list";
    case HandleKind::Image:
      return "image";
    case HandleKind::ImageList:
      return "image list";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

HandleRegistry& HandleRegistry::instance() {
  // Never destroyed: host threads may still call in while the process ends.
  static HandleRegistry* registry = new HandleRegistry();
  return *registry;
}

HandleRegistry::Lease& HandleRegistry::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Ends the lease held so far; overwriting it would leave its entry marked as in use.
    release();
    registry_ = other.registry_;
    handle_ = other.handle_;
    serial_ = other.serial_;
    use_ = other.use_;
    // Emptying the source keeps its destructor from ending the same lease a second time.
    other.registry_ = nullptr;
  }
  return *this;
}

void HandleRegistry::Lease::release() {
  if (registry_ == nullptr) return;
  registry_->end(handle_, serial_, use_, false);
  registry_ = nullptr;
}

void HandleRegistry::Lease::retire() {
  if (registry_ == nullptr) return;
  registry_->end(handle_, serial_, use_, true);
  registry_ = nullptr;
}

void HandleRegistry::add(const void* handle, HandleKind kind) { addOwned(handle, kind, nullptr); }

void HandleRegistry::addOwned(const void* handle, HandleKind kind, std::shared_ptr<void> owned) {
  if (handle == nullptr) return;
  std::shared_ptr<void> stale;  // destroyed after the mutex is released
  std::lock_guard<std::mutex> lock(mutex_);
  // An address in the map whose memory was given back and reused: the new
  // handle replaces the stale entry, whose waiters see the serial change.
  Entry& entry = entries_[handle];
  stale = std::move(entry.owned);
  entry = Entry{kind, nextSerial_++, 0, false, std::move(owned)};
  changed_.notify_all();
}

void HandleRegistry::remove(const void* handle) {
  std::shared_ptr<void> owned;  // destroyed after the mutex is released
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) return;
  owned = std::move(it->second.owned);
  entries_.erase(it);
  changed_.notify_all();
}

HandleRegistry::Lease HandleRegistry::acquire(const void* handle, HandleKind kind,
                                              HandleUse use) {
  if (handle == nullptr) return Lease();
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = entries_.find(handle);
  if (it == entries_.end() || it->second.kind != kind) return Lease();
  // Remembered before any wait, since the entry can be replaced while the mutex is let go.
  const uint64_t serial = it->second.serial;
  for (;;) {
    Entry& entry = it->second;
    // A shared caller is held up only by an exclusive holder, an exclusive caller by either sort.
    // Shared callers still get in while an exclusive one waits.
    if (!entry.exclusive && (use == HandleUse::Shared || entry.shared == 0)) {
      if (use == HandleUse::Shared)
        ++entry.shared;
      else
        entry.exclusive = true;
      return Lease(this, handle, serial, use);
    }
    // Counted by address outside the entry, because the entry may be erased or replaced during the
    // wait.
    ++waiting_[handle];
    changed_.wait(lock);
    if (--waiting_[handle] == 0) waiting_.erase(handle);
    // The iterator may have become invalid during the wait, so the handle is looked up afresh.
    it = entries_.find(handle);
    if (it == entries_.end() || it->second.serial != serial) return Lease();
  }
}

bool HandleRegistry::contains(const void* handle, HandleKind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(handle);
  return it != entries_.end() && it->second.kind == kind;
}

size_t HandleRegistry::waiting(const void* handle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = waiting_.find(handle);
  return it == waiting_.end() ? 0 : it->second;
}

void HandleRegistry::end(const void* handle, uint64_t serial, HandleUse use, bool retire) {
  std::shared_ptr<void> owned;  // destroyed after the mutex is released
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(handle);
  if (it != entries_.end() && it->second.serial == serial) {
    if (retire) {
      owned = std::move(it->second.owned);
      entries_.erase(it);
    } else if (use == HandleUse::Shared) {
      if (it->second.shared > 0) --it->second.shared;
    } else {
      it->second.exclusive = false;
    }
  }
  changed_.notify_all();
}

HandleRegistry::Lease leaseFor(const char* entryName, const void* handle, HandleKind kind,
                               HandleUse use) {
  HandleRegistry::Lease lease = HandleRegistry::instance().acquire(handle, kind, use);
  if (!lease && handle != nullptr) {
    try {
      const Nimbulon::Common::Log log(kLogComponent);
      log.logmsg(nullptr, Nimbulon::Common::SEV_ERROR,
                 "Error: %s: the %s handle %p is not open in this process (unknown or already "
                 "released); refused (rv = %u)",
                 entryName, handleKindName(kind), handle, static_cast<unsigned>(Codes::kInvalid));
    } catch (...) {
      // The code still tells the host.
    }
  }
  return lease;
}

}  // namespace Nimbulon
