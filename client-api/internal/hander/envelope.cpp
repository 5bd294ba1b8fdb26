/*
 * Converts between envelope JSON and frame text: sealFrame encrypts and then Base64-encodes,
 * openFrame undoes the steps in reverse order. Both ends need the same ChannelKeys.
 */
#include "client-api/internal/hander/envelope.hpp"

#include "client-api/utils/aes/aes.hpp"
#include "client-api/utils/deployment/deployment.hpp"

namespace tavrel::hander {

ChannelKeys channelKeys() {
  const auto& s = deployment::current();
  // Copies both strings, so the result does not depend on the deployment record afterwards.
  return ChannelKeys{s.channelKey, s.channelIv};
}

errs::Result<std::string> sealFrame(std::string_view json, const ChannelKeys& keys) {
  auto cipher = aes::EncryptCBC(json, keys.key, std::string_view(keys.iv));
  if (!cipher) return cipher.error();
  return aes::base64Encode(*cipher);
}

OpenedFrame openFrame(std::string_view frame, const ChannelKeys& keys) {
  OpenedFrame out;
  auto cipher = aes::base64Decode(frame);
  if (!cipher) {
    out.base64Failure = cipher.error();
    return out;
  }
  auto plain = aes::DecryptCBC(*cipher, keys.key, std::string_view(keys.iv));
  if (!plain) {
    out.decryptFailure = plain.error();
    return out;
  }
  // Reached only when both stages succeeded; otherwise plain stays empty.
  out.plain = std::move(*plain);
  return out;
}

}  // namespace tavrel::hander
