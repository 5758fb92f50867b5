#pragma once

#include "core/result.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "storage/database.h"

#include <QString>

#include <optional>

// What serving and the maintenance commands share: the data folder, the service key and the
// database the settings name.
namespace Cli {

// Prints `text` as an error and returns the exit code.
int fail(const QString &text, int code = 1);

// The settings as serving would read them with no options: the maintenance commands start
// from these and take only their own options on top.
Result<Settings> servingSettings();

// The data folder, owner-only when this run creates it.
bool prepareDataDir(const QString &path);

// The key file the settings name, else service.key in the data folder.
QString keyFile(const Settings &settings);

// The database the settings name, with the PostgreSQL password read from its file or the
// environment.
Result<Database::Location> databaseLocation(const Settings &settings);

// The service key and this thread's connection to the database the settings name, opened
// (and migrated) as serving opens them. On failure the reason is printed and the exit code
// returned; none on success.
std::optional<int> openKeyAndDatabase(const Settings &settings, std::optional<Secrets::Keys> *keys);

// The tokens in a database are sealed with one key: an instance given another would hand out
// tokens the others cannot open, so it refuses to start instead.
Result<void> checkServiceKey(const Secrets::Keys &keys);

} // namespace Cli
