#pragma once
// The seven named encryption methods shared by the knock and by wirelace
// connections. A method is picked by name at run time; its one-byte id goes
// into the knock header. Every call is independent: Encrypt and Decrypt never
// carry stream state, so one instance can encrypt the knock body and then the
// whole packet, each time from the start of the stream, and may be shared by
// several tasks once Init has run.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/errors.hpp"

namespace tavrel::encrypt {

using Bytes = std::string;  // raw bytes

class MethodInterface {
 public:
  virtual ~MethodInterface() = default;
  virtual errs::Result<Bytes> Decrypt(std::string_view src) const = 0;
  virtual errs::Result<Bytes> Encrypt(std::string_view src) const = 0;
  // Must run once before Encrypt/Decrypt. Not safe to call concurrently with them.
  virtual errs::MaybeError Init(std::string_view key, std::string_view iv) = 0;
  virtual std::uint8_t Method() const = 0;
};

using MethodPtr = std::shared_ptr<MethodInterface>;

// A fresh, uninitialised instance of the method registered under `name`
// (exact, case-sensitive); "method '<name>' not found" otherwise.
errs::Result<MethodPtr> NewMethod(std::string_view name);

// NewMethod, then Init with the key and IV texts as bytes. The instance comes
// back even when Init failed (the error says so); it is null only when the
// name is unknown.
std::pair<MethodPtr, errs::MaybeError> NewMethodInstance(std::string_view name, std::string_view key,
                                                         std::string_view iv);

// ---- The method records -------------------------------------------------

class RawMethod final : public MethodInterface {
 public:
  errs::Result<Bytes> Decrypt(std::string_view src) const override;
  errs::Result<Bytes> Encrypt(std::string_view src) const override;
  errs::MaybeError Init(std::string_view key, std::string_view iv) override;
  std::uint8_t Method() const override { return 0; }
};

// AES in CFB-128 mode; each call starts a new stream from the stored IV.
class AESCFBMethod : public MethodInterface {
 public:
  errs::Result<Bytes> Decrypt(std::string_view src) const override;
  errs::Result<Bytes> Encrypt(std::string_view src) const override;
  // Key cut or space-padded to the method's length, IV to 16 bytes; never fails.
  errs::MaybeError Init(std::string_view key, std::string_view iv) override;

 protected:
  explicit AESCFBMethod(std::size_t keyLen) : keyLen_(keyLen) {}

 private:
  errs::Result<Bytes> run(std::string_view src, bool encrypt) const;
  std::size_t keyLen_;
  Bytes key_;
  Bytes iv_;
};

class AES128CFBMethod final : public AESCFBMethod {
 public:
  AES128CFBMethod() : AESCFBMethod(16) {}
  std::uint8_t Method() const override { return 1; }
};

class AES192CFBMethod final : public AESCFBMethod {
 public:
  AES192CFBMethod() : AESCFBMethod(24) {}
  std::uint8_t Method() const override { return 2; }
};

class AES256CFBMethod final : public AESCFBMethod {
 public:
  AES256CFBMethod() : AESCFBMethod(32) {}
  std::uint8_t Method() const override { return 3; }
};

// SM2 public-key encryption. Init takes the raw 32-byte private key as `key`
// and the raw 64-byte public key (X then Y, big-endian) as `iv`. Ciphertext
// layout: C1 (0x04, X, Y; 65 bytes), C2 (as long as the plain text), C3 (SM3
// digest, 32 bytes).
class GMSM2ECCMethod final : public MethodInterface {
 public:
  GMSM2ECCMethod();
  ~GMSM2ECCMethod() override;
  errs::Result<Bytes> Decrypt(std::string_view src) const override;
  errs::Result<Bytes> Encrypt(std::string_view src) const override;
  errs::MaybeError Init(std::string_view key, std::string_view iv) override;
  std::uint8_t Method() const override { return 4; }

 private:
  struct Keys;
  std::shared_ptr<const Keys> keys_;  // null until a successful Init
};

// Encrypt is the SM3 digest; Decrypt hands the input back unchanged.
class GMSM3SUMMethod final : public MethodInterface {
 public:
  errs::Result<Bytes> Decrypt(std::string_view src) const override;
  errs::Result<Bytes> Encrypt(std::string_view src) const override;
  errs::MaybeError Init(std::string_view key, std::string_view iv) override;
  std::uint8_t Method() const override { return 5; }
};

// SM4-CBC with PKCS #7 padding from the stored IV.
class GMSM4CBCMethod final : public MethodInterface {
 public:
  errs::Result<Bytes> Decrypt(std::string_view src) const override;
  errs::Result<Bytes> Encrypt(std::string_view src) const override;
  errs::MaybeError Init(std::string_view key, std::string_view iv) override;
  std::uint8_t Method() const override { return 6; }

 private:
  Bytes iv_;
  Bytes key_;
};

}  // namespace tavrel::encrypt
