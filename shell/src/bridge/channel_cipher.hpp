#pragma once
// The local service's channel cipher, kept in the shell so that the
// deployment's channel key and IV never reach the page. The embedded
// Chromium's WebCrypto refuses 192-bit AES keys, so the page hands its
// envelope texts here and gets frames back, and the reverse.
//
// A frame is the standard Base64 text (no line breaks) of the AES-192-CBC
// ciphertext (PKCS#7) of the envelope's UTF-8 bytes, as the local service
// writes and reads it.

#include <QString>

#include <variant>

namespace tavrel::bridge {

struct ChannelSecret {
  QByteArray key;  // 24 bytes
  QByteArray iv;   // 16 bytes
};

// The deployment's channel key and IV (empty when the settings are not loaded).
ChannelSecret deploymentChannel();

struct ChannelRefusal {
  QString text;
};

// Envelope text to frame text.
std::variant<QString, ChannelRefusal> sealChannelText(const QString& text, const ChannelSecret& secret);
// Frame text back to the envelope text. Refused when the frame is not
// Base64, does not decrypt with valid padding, or is not UTF-8 text.
std::variant<QString, ChannelRefusal> openChannelFrame(const QString& frame, const ChannelSecret& secret);

}  // namespace tavrel::bridge
