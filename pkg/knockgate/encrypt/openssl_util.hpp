#pragma once
// Small RAII and error helpers around OpenSSL for the method implementations.

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/errors.hpp"

namespace tavrel::encrypt::detail {

inline const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
class CipherCtx {
 public:
  CipherCtx() : p_(EVP_CIPHER_CTX_new()) {}
  EVP_CIPHER_CTX* get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> p_;
};

// "<what>: <first OpenSSL error text>" and clears the thread's error queue.
inline errs::Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text.append(": ").append(buf);
  } else {
    text.append(": failed");
  }
  ERR_clear_error();
  return errs::Error(std::move(text));
}

// Runs `in` through the context into `out` (same size; no padding in use).
inline bool cipherUpdateAll(EVP_CIPHER_CTX* ctx, std::string_view in, std::string& out) {
  std::size_t done = 0;
  while (done < in.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(in.size() - done, std::size_t{1} << 30));
    int n = 0;
    if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()) + done, &n, u8(in) + done, chunk) != 1)
      return false;
    done += static_cast<std::size_t>(n);
    if (n != chunk) return false;
  }
  int tail = 0;
  return EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + done, &tail) == 1 && tail == 0;
}

}  // namespace tavrel::encrypt::detail
