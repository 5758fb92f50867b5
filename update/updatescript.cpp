#include "update/updatescript.h"

namespace {

// A path as the batch file must spell it: with backslashes, and with every '%' doubled, since
// cmd.exe expands "%NAME%" inside a batch file even between quotes.
QString forBatchFile(QString path)
{
    return path.replace(QLatin1Char('/'), QLatin1Char('\\')).replace(QLatin1Char('%'), QStringLiteral("%%"));
}

} // namespace

QString windowsUpdateScript(const QString &downloadPath, const QString &appPath)
{
    // One pass of arg: a "%2" inside the first path is not replaced again.
    return QStringLiteral("@echo off\r\n"
                          "ping 127.0.0.1 -n 3 >nul\r\n"
                          "copy /y \"%1\" \"%2\" >nul\r\n"
                          "start \"\" \"%2\"\r\n"
                          "del \"%1\" >nul 2>&1\r\n")
        .arg(forBatchFile(downloadPath), forBatchFile(appPath));
}

QString posixUpdateScript(const QString &downloadPath, const QString &appPath, qint64 processId,
                          int waitSeconds)
{
    // The console ends right after starting this script, so the wait is normally one poll.
    return QStringLiteral("#!/bin/sh\n"
                          "pid=%1\n"
                          "new=%2\n"
                          "app=%3\n"
                          "staged=%4\n"
                          "tries=0\n"
                          "while kill -0 \"$pid\" 2>/dev/null; do\n"
                          "    tries=$((tries + 1))\n"
                          "    if [ \"$tries\" -gt %5 ]; then\n"
                          "        rm -f \"$new\"\n"
                          "        exit 1\n"
                          "    fi\n"
                          "    sleep 1\n"
                          "done\n"
                          "# Copy beside the old file first so that the rename over it is atomic; on any\n"
                          "# failure the old program stays and is started again.\n"
                          "cp -f \"$new\" \"$staged\" && chmod +x \"$staged\" && mv -f \"$staged\" \"$app\" "
                          "|| rm -f \"$staged\"\n"
                          "nohup \"$app\" >/dev/null 2>&1 &\n"
                          "rm -f \"$new\"\n")
        .arg(QString::number(processId), shellQuoted(downloadPath), shellQuoted(appPath),
             shellQuoted(appPath + QStringLiteral(".update")), QString::number(waitSeconds));
}

QString shellQuoted(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}
