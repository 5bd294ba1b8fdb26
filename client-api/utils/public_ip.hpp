#pragma once
// The machine's public address, asked of the deployment's echo services
// (publicIpUrls): HTTPS with standard certificate verification and a time-out
// per request.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/asio.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::utils {

// The public address: cached after the first success. Up to 10 passes over
// the services in order; a response body that is exactly an address (no
// trimming) wins; any failure moves on to the next service at once. Fails with
// "获取公网IP失败" when every attempt failed.
asio::awaitable<errs::Result<asio::ip::address>> GetExternalIP();

namespace detail {
// Trust `pem` (one or more certificates) instead of the system's roots; none
// restores them. Tests only.
void setPublicIpTrustRootForTest(std::optional<std::string> pem);
// The address a service's whole HTTP answer carries, read with the same
// parser settings as a live answer (the connection closed after `bytes`);
// none when the answer is malformed, incomplete or past the limits, or its
// body is not exactly an address. Tests and fuzzing only.
std::optional<asio::ip::address> addressOfAnswer(std::string_view bytes);
// Forgets the cached public address (tests only).
void resetPublicIpForTest();
}  // namespace detail

}  // namespace tavrel::utils
