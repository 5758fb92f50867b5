/*
 * Writes a new file with owner-only permissions through POSIX calls, so no other account can read
 * it at any moment.
 */
#include "core/files.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace Files {

Result<void> writeNewOwnerOnly(const QString &path, const QByteArray &content)
{
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes an existing path fail instead of being overwritten, and mode 0600 applies from
    // the moment of creation.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return Result<void>::failure(QStringLiteral("cannot create %1 (it must not exist yet)").arg(path));
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !synced || !closed)
        return Result<void>::failure(QStringLiteral("cannot write %1").arg(path));
    return {};
}

} // namespace Files
