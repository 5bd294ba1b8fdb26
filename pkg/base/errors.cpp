/*
 * Builds leaf and wrapped errors as immutable shared nodes, so copying an Error shares its node.
 */
#include "pkg/base/errors.hpp"

namespace tavrel::errs {

Error::Error(std::string text, std::source_location where)
    : node_(std::make_shared<const Node>(Node{text, text, nullptr, where})) {}

Error wrap(std::string_view context, Error cause, std::source_location where) {
  // The full message is joined here, before the cause is moved into the new node below.
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context).append(": ").append(cause.message());
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::string(context), std::move(message), std::make_shared<const Error>(std::move(cause)), where}));
}

}  // namespace tavrel::errs
