#pragma once
// Controller requests that feed the gateway table, the gateway in use and the
// tunnel configuration: the gateway list, the choice of a gateway and the
// protected addresses. They follow the shared request pattern (requests.hpp).

#include <cstdint>
#include <vector>

#include "client-api/internal/clients/requests.hpp"

namespace tavrel::clients {

// The controller's gateways, each object as the controller sent it (every
// member kept), after rebuilding the gateway table from them. Within one
// second of the last rebuild nothing is sent and the table's entries come
// back ({"id", "name", "ip", "isOnline"} only). A list element that is not an
// object fails the request and leaves the table as it was.
asio::awaitable<errs::Result<std::vector<Map>>> GatewayList();

// Chooses gateway `id` of the table at the controller and makes it the
// gateway in use with the tunnel texts of the reply. An id the table does not
// hold fails with "invalid gateway id" and sends nothing. On every failure
// the gateway in use and the tunnel configuration stay as they were.
asio::awaitable<errs::MaybeError> GatewaySet(std::int64_t id);

// Fetches the protected addresses (reply wait 10 s) into the tunnel
// configuration. Two errors; on failure the list stays as it was.
asio::awaitable<errs::Errors2> SyncProtectServer();

}  // namespace tavrel::clients
