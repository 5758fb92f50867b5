#pragma once

#include <QString>

// The hand-over scripts an accepted update leaves behind. Both are pure text builders and are
// compiled on every platform so that each can be tested anywhere.

// "korvex-qt-update.cmd": five CR LF lines that wait about two seconds, copy `downloadPath` over
// `appPath`, start it and delete the download. Both paths are written with backslashes and with
// every '%' doubled, so that cmd.exe expands nothing in them.
QString windowsUpdateScript(const QString &downloadPath, const QString &appPath);

// "korvex-qt-update.sh": waits for process `processId` to end, replaces `appPath` with
// `downloadPath` through a copy beside it, starts the new program detached and removes the
// download. If the process still runs after about `waitSeconds`, it gives up and only removes
// the download: a running program is never replaced underneath itself.
QString posixUpdateScript(const QString &downloadPath, const QString &appPath, qint64 processId,
                          int waitSeconds = 30);

// `text` as one single-quoted POSIX shell word: nothing inside it is expanded.
QString shellQuoted(const QString &text);
