/*
 * Asks the platform in force for the installed products and moves each name and version into a
 * pair; a failure comes back with "installed software" as context.
 */
#include "shell/src/utils/installed_software.hpp"

#include "shell/src/platform/platform.hpp"

namespace tavrel::shell {

errs::Result<std::vector<std::pair<QString, QString>>> getInstalledSoftware() {
  auto products = platform::current().installedSoftware();
  if (!products) return errs::wrap("installed software", products.error());
  std::vector<std::pair<QString, QString>> out;
  out.reserve(products->size());
  for (auto& p : *products) out.emplace_back(std::move(p.displayName), std::move(p.displayVersion));
  return out;
}

}  // namespace tavrel::shell
