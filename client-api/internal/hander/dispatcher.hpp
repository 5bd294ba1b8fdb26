#pragma once
// The request dispatcher: the fixed table of method names and the branch
// that answers each. A branch decodes the request's body, calls one
// operation and fills the request's Resp (data, error, systemMsg and, for
// some failures, code); the caller runs setCode() and queues the reply.
//
// Branches run on the request's own task, so a slow one holds nobody else;
// a branch that answers from memory at once needs no task of its own.

#include <span>
#include <string_view>

#include "client-api/internal/hander/dto.hpp"
#include "pkg/base/asio.hpp"

namespace tavrel::hander {

using Branch = asio::awaitable<void> (*)(const WssReqMsg& req, Resp& resp);

// How a branch holds its thread. An `atOnce` branch answers from what is in
// memory: it neither waits nor blocks and completes without suspending, so
// the session runs it in its read loop. Every other branch (controller
// calls, files, posture) runs as a task on the work pool.
enum class Runs { asTask, atOnce };

struct Route {
  std::string_view method;
  Branch branch;
  Runs runs = Runs::asTask;
};

// The whole table, in the order of the method families.
std::span<const Route> methodTable();

// Answers `req` into `resp`. Names are compared exactly (case-sensitive); a
// name outside the table gets data "Not Supported" and code 5594.
asio::awaitable<void> dispatch(const WssReqMsg& req, Resp& resp);

// True when dispatch() answers `method` at once: an `atOnce` branch, or a name
// outside the table.
bool answersAtOnce(std::string_view method);

}  // namespace tavrel::hander
