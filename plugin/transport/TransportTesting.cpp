#include "transport/TransportTesting.h"

#include <atomic>

namespace Nimbulon {
namespace TransportTesting {

namespace {
// Atomics: a test turns a knob while transfers of other threads may run.
std::atomic<uint64_t> gTransferTimeoutMillis{0};
std::atomic<bool> gProxyTunnel{false};
}  // namespace

void setTransferTimeoutMillis(uint64_t millis) { gTransferTimeoutMillis.store(millis); }
uint64_t transferTimeoutMillis() { return gTransferTimeoutMillis.load(); }

void setProxyTunnel(bool tunnel) { gProxyTunnel.store(tunnel); }
bool proxyTunnel() { return gProxyTunnel.load(); }

}  // namespace TransportTesting
}  // namespace Nimbulon
