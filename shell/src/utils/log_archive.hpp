#pragma once
// The exported log archive: the whole tree below a directory in one zip
// archive whose files are encrypted under the deployment's log-archive
// password (see zip_writer.hpp for the entry format).

#include <QString>

#include <cstdio>

#include "pkg/base/errors.hpp"

namespace tavrel::shell {

// Writes every file and subdirectory below `src` into a new archive at
// `dest` (replaced if it exists), one line per entry on `progress`.
// A `src` that is not an existing directory writes nothing and succeeds.
// On failure the partly written archive is removed. The password is the
// deployment's log-archive password; settings not loaded yet are read first.
errs::MaybeError zipDir(const QString& src, const QString& dest, std::FILE* progress = stdout);

}  // namespace tavrel::shell
