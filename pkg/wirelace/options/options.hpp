#pragma once
// Settings shared by a wirelace client and its connection, set through
// functional options.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/errors.hpp"
#include "pkg/wirelace/encrypt/encrypt.hpp"

namespace tavrel::options {

struct Options {
  // Applied to every write and read of the connection; null for none.
  encrypt::MethodPtr EncryptMethod;
  // Dial time-out and read time-out; zero means a 3-second dial time-out and
  // no read time-out.
  std::chrono::steady_clock::duration Timeout{};
  std::string PrivateKey;  // key bytes of the method (kept, not used by the connection)
  std::string PublicKey;   // IV bytes of the method (kept, not used by the connection)
};

class Option {
 public:
  virtual ~Option() = default;
  // Changes `o`; an error refuses the option and fails the client's creation.
  virtual errs::MaybeError apply(Options& o) const = 0;
};
using OptionPtr = std::shared_ptr<const Option>;

namespace detail {
// The one Option implementation: a function that changes the options.
class funcServerOption final : public Option {
 public:
  explicit funcServerOption(std::function<errs::MaybeError(Options&)> f) : f_(std::move(f)) {}
  errs::MaybeError apply(Options& o) const override { return f_(o); }

 private:
  std::function<errs::MaybeError(Options&)> f_;
};
}  // namespace detail

OptionPtr WithEncryptMethod(encrypt::MethodPtr method);
// Refuses an empty key with "privateKey not be nil".
OptionPtr WithPrivateKey(std::string key);
OptionPtr WithPublicKey(std::string iv);
OptionPtr WithTimeout(std::chrono::steady_clock::duration timeout);

}  // namespace tavrel::options
