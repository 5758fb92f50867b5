#pragma once

#include "buildconfig.h"

#include <QByteArray>
#include <QString>

#include <functional>

// The console's own version: compared with the manifest and shown in the question.
inline constexpr const char *currentVersion = BuildConfig::version;

enum class UpdateResult {
    NoUpdate,   // nothing to do, declined, or a step failed: start-up goes on
    HandedOver, // the update script runs; the program must end now with exit code 0
};

// What the check reaches out to. defaultUpdateEnvironment() gives the real ones; tests swap
// them so that no test ever replaces or ends its own executable.
struct UpdateEnvironment
{
    QString manifestUrl;    // the release manifest for this platform
    QByteArray publicKey;   // base64 Ed25519 key that signs releases; without one nothing is offered
    QString tempFolder;     // the check makes its own private folder inside this one
    QString appPath;        // the program file the update replaces
    bool selfUpdate = true; // false in a build whose updates come from the package manager
    std::function<void(const QString &scriptPath)> launch; // starts the hand-over script detached
};

UpdateEnvironment defaultUpdateEnvironment();

// Whether this user may replace the program file: the file and its folder are both writable
// (the hand-over writes the new file beside the old one and renames it over it).
bool canReplaceProgram(const QString &appPath);

// Asks the download host once for a newer signed release and, with the operator's consent,
// hands over to it. Runs before the event loop; waits in nested event loops.
UpdateResult checkForUpdate();
UpdateResult checkForUpdate(const UpdateEnvironment &environment);
