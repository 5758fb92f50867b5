#pragma once

enum class UpdateResult {
    NoUpdate,   // nothing to do, declined, or a step failed: start-up goes on
    HandedOver, // the update script runs; the program must end now with exit code 0
};

// Asks the download host once for a newer release and, with the operator's consent, hands over
// to it. Runs before the event loop; waits in nested event loops.
UpdateResult checkForUpdate();
