#pragma once

#include <QString>

#include <string>

// The service's log: one line per event on standard error, safe to call from any thread.
// Callers never pass passwords, cookies, tokens or request bodies.
namespace Log {

// Stamped with the UTC time, except when standard error is the systemd journal's stream.
void line(const QString &text);

// A command's failure for the operator: "korvex-service: <text>" on standard error.
void printError(const QString &text);

// Whether standard error is the stream systemd connected to the journal (JOURNAL_STREAM).
bool stderrIsJournal();

// A request path made safe for one log line: control characters become '?', and it is cut
// after 200 characters.
QString printable(const std::string &raw);

} // namespace Log
