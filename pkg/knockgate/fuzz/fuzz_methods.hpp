#pragma once
// The knock methods the fuzz targets pick from, with throwaway keys for
// fuzzing only; no deployment uses them.

#include <string>

#include "pkg/knockgate/encrypt/encrypt.hpp"

namespace tavrel::knockgate::fuzz {

// By the two low bits of `pick`: none (null), aes-256-cfb, gm-sm4-cbc, raw.
inline const encrypt::MethodInterface* methodFor(unsigned pick) {
  static const auto aes = encrypt::NewMethodInstance("aes-256-cfb", std::string(32, 'f'), std::string(16, 'f')).first;
  static const auto sm4 = encrypt::NewMethodInstance("gm-sm4-cbc", std::string(16, 'f'), std::string(16, 'f')).first;
  static const auto raw = encrypt::NewMethodInstance("raw", "", "").first;
  switch (pick & 3) {
    case 1: return aes.get();
    case 2: return sm4.get();
    case 3: return raw.get();
    default: return nullptr;
  }
}

}  // namespace tavrel::knockgate::fuzz
