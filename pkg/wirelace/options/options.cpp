/*
 * Each function captures its argument in a lambda, and nothing reaches an Options until apply runs
 * that lambda. Applied options write one field each, so the last one for a field wins.
 */
#include "pkg/wirelace/options/options.hpp"

namespace tavrel::options {

OptionPtr WithEncryptMethod(encrypt::MethodPtr method) {
  return std::make_shared<detail::funcServerOption>([m = std::move(method)](Options& o) -> errs::MaybeError {
    o.EncryptMethod = m;
    return std::nullopt;
  });
}

OptionPtr WithPrivateKey(std::string key) {
  return std::make_shared<detail::funcServerOption>([k = std::move(key)](Options& o) -> errs::MaybeError {
    // An empty key is reported from apply, not from WithPrivateKey, and leaves o unchanged.
    if (k.empty()) return errs::Error("privateKey not be nil");
    o.PrivateKey = k;
    return std::nullopt;
  });
}

OptionPtr WithPublicKey(std::string iv) {
  return std::make_shared<detail::funcServerOption>([v = std::move(iv)](Options& o) -> errs::MaybeError {
    o.PublicKey = v;
    return std::nullopt;
  });
}

OptionPtr WithTimeout(std::chrono::steady_clock::duration timeout) {
  return std::make_shared<detail::funcServerOption>([timeout](Options& o) -> errs::MaybeError {
    o.Timeout = timeout;
    return std::nullopt;
  });
}

}  // namespace tavrel::options
