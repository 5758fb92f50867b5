#pragma once

#include "core/result.h"

#include <QByteArray>
#include <QString>

namespace Files {

// Creates `path` readable by its owner only, from the first byte on, and never over an existing
// file; the content is on disk (fsync) before it returns.
Result<void> writeNewOwnerOnly(const QString &path, const QByteArray &content);

} // namespace Files
