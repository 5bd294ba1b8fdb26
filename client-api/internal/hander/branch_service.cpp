/*
 * Answers two requests without waiting: one with fixed version strings, the other with the
 * certificate details held in memory. Neither branch suspends, which the atOnce mark in the
 * dispatcher's table relies on.
 */
#include "client-api/internal/hander/branches.hpp"
#include "pkg/certificateBuilder/certificate_builder.hpp"

namespace tavrel::hander::branches {

asio::awaitable<void> DllVersion(const WssReqMsg&, Resp& resp) {
  // The dispatcher test compares both strings exactly.
  resp.Data = "v1.3.13-20240719";
  resp.SystemMsg = "changed: => tcp_pool_size: 3->10; DNS cached";
  co_return;
}

asio::awaitable<void> CertificateInfo(const WssReqMsg&, Resp& resp) {
  auto info = certificateBuilder::GetCertInfoFromMem();
  if (!info) {
    resp.Error = info.error().message();
    co_return;
  }
  Json data = Json::object();
  data["code"] = info->Code;
  data["issuer"] = info->Issuer;
  data["validity"] = info->Validity;
  data["subject"] = info->Subject;
  data["StartDate"] = info->StartDate;
  data["EndDate"] = info->EndDate;
  data["Type"] = info->Type;
  resp.Data = std::move(data);
}

}  // namespace tavrel::hander::branches
