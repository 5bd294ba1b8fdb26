#pragma once
// The request dispatcher: the fixed table of method names and the branch
// that answers each. A branch decodes the request's body, calls one
// operation and fills the request's Resp (data, error, systemMsg and, for
// some failures, code); the caller runs setCode() and queues the reply.
//
// Branches run on the request's own task, so a slow one holds nobody else.

#include <span>
#include <string_view>

#include "client-api/internal/hander/dto.hpp"
#include "pkg/base/asio.hpp"

namespace tavrel::hander {

using Branch = asio::awaitable<void> (*)(const WssReqMsg& req, Resp& resp);

struct Route {
  std::string_view method;
  Branch branch;
};

// The whole table, in the order of the method families.
std::span<const Route> methodTable();

// Answers `req` into `resp`. Names are compared exactly (case-sensitive); a
// name outside the table gets data "Not Supported" and code 5594.
asio::awaitable<void> dispatch(const WssReqMsg& req, Resp& resp);

}  // namespace tavrel::hander
