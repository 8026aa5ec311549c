// Knobs that only tests turn, consulted by the transport at every transfer.
// No setting feeds them and production never sets them, so they read as
// off; they hold for every session of the process until turned back.
#ifndef NIMBULON_TRANSPORT_TRANSPORTTESTING_H
#define NIMBULON_TRANSPORT_TRANSPORTTESTING_H

#include <cstdint>

namespace Nimbulon {
namespace TransportTesting {

// The transfer time-out in milliseconds, in place of the session's
// CURL_TIMEOUT in seconds (0: the session's).
void setTransferTimeoutMillis(uint64_t millis);
uint64_t transferTimeoutMillis();

// Whether a session that uses an HTTP proxy asks it for a tunnel (CONNECT).
void setProxyTunnel(bool tunnel);
bool proxyTunnel();

}  // namespace TransportTesting
}  // namespace Nimbulon

#endif
