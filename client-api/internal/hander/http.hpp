#pragma once
// The HTTP route GET /ticker and the helpers of its answer.

#include <optional>
#include <string>

#include "client-api/internal/hander/dto.hpp"
#include "client-api/internal/middleware/engine.hpp"
#include "pkg/base/asio.hpp"

namespace tavrel::hander {

// The JSON text of `data`, encrypted under the channel key and IV and
// Base64-encoded. An absent value is the error "data is nil".
errs::Result<std::string> EncryptoResp(const std::optional<Json>& data);

// {code 0, msg "", data = the bytes of EncryptoResp (so Base64 once more in
// the JSON text)}, or Err500 of its failure.
TvHttpResponse ok(const std::optional<Json>& data);

// GET /ticker: always HTTP status 500; `code` tells success from failure.
asio::awaitable<void> GetClientTicker(middleware::Context& c);

}  // namespace tavrel::hander
