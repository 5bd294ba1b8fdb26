#pragma once
// Package state: the authority bundle and the certificate of this start.

#include <mutex>
#include <string>

#include "pkg/certificateBuilder/detail.hpp"

namespace tavrel::certificateBuilder::detail {

struct State {
  std::mutex certLock;  // guards every field below
  std::string caPEMBytes;
  bool made = false;  // randomCert is set
  PkeyPtr priv;
  std::string derBytes;
  X509Ptr crt;
  std::string keyPEMBytes;
  std::string certPEMBytes;
};

State& state();

}  // namespace tavrel::certificateBuilder::detail
