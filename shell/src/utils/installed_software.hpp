#pragma once

#include <QString>

#include <utility>
#include <vector>

#include "pkg/base/errors.hpp"

namespace tavrel::shell {

// (display name, display version) of every installed product that has both,
// in the order of the system's records; a product recorded twice is listed
// twice. Fails when the system's records cannot be read.
errs::Result<std::vector<std::pair<QString, QString>>> getInstalledSoftware();

}  // namespace tavrel::shell
