#include "cli/commands.h"

#include <QCoreApplication>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// Every request allocates and frees its body and its statements' scratch memory on a worker
// thread. With glibc's defaults a free that leaves 128 KiB on top of a heap hands it back to
// the kernel and a block of 128 KiB or more is mapped afresh each time, so the next request
// pays a page fault for every page again. Keep a few MiB per heap instead.
void keepFreedMemoryForReuse()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024); // above the largest request body (1 MiB by default)
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
#endif
}

} // namespace

int main(int argc, char *argv[])
{
    keepFreedMemoryForReuse();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvex-service"));
    return runCommandLine(QCoreApplication::arguments());
}
