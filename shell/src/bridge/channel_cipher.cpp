/*
 * Turns envelope text into a frame by encoding to UTF-8, encrypting and then Base64-encoding, and
 * undoes these steps in reverse order for an incoming frame. Both directions take the secret as an
 * argument and end at the first failing step with a refusal text.
 */
#include "shell/src/bridge/channel_cipher.hpp"

#include <QStringDecoder>

#include "client-api/utils/aes/aes.hpp"
#include "client-api/utils/deployment/deployment.hpp"

namespace tavrel::bridge {
namespace {

// Borrows the bytes without copying, so the QByteArray must outlive the view; the callers below
// keep theirs in named locals or in the secret.
std::string_view view(const QByteArray& bytes) { return {bytes.constData(), static_cast<std::size_t>(bytes.size())}; }

}  // namespace

ChannelSecret deploymentChannel() {
  const auto& s = deployment::current();
  return {QByteArray::fromStdString(s.channelKey), QByteArray::fromStdString(s.channelIv)};
}

std::variant<QString, ChannelRefusal> sealChannelText(const QString& text, const ChannelSecret& secret) {
  if (secret.key.isEmpty()) return ChannelRefusal{"channel: the deployment settings are not loaded"};
  const QByteArray plain = text.toUtf8();
  auto cipher = aes::EncryptCBC(view(plain), view(secret.key), view(secret.iv));
  if (!cipher) return ChannelRefusal{"channel seal: " + QString::fromStdString(cipher.error().message())};
  return QString::fromStdString(aes::base64Encode(*cipher));
}

std::variant<QString, ChannelRefusal> openChannelFrame(const QString& frame, const ChannelSecret& secret) {
  if (secret.key.isEmpty()) return ChannelRefusal{"channel: the deployment settings are not loaded"};
  const QByteArray text = frame.toUtf8();
  auto cipher = aes::base64Decode(view(text));
  if (!cipher) return ChannelRefusal{"channel open: " + QString::fromStdString(cipher.error().message())};
  auto plain = aes::DecryptCBC(*cipher, view(secret.key), view(secret.iv));
  if (!plain) return ChannelRefusal{"channel open: " + QString::fromStdString(plain.error().message())};
  // A frame that decrypts to bytes that are not UTF-8 would reach the page
  // silently altered; refuse it instead.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // Assigning to a QString is what runs the conversion, so hasError() tells nothing before this
  // line. Being stateless, the decoder counts a sequence cut off at the end as an error.
  QString decoded = utf8.decode(QByteArrayView(plain->data(), static_cast<qsizetype>(plain->size())));
  if (utf8.hasError()) return ChannelRefusal{"channel open: the frame does not hold UTF-8 text"};
  return decoded;
}

}  // namespace tavrel::bridge
