#include "update/updatecheck.h"

UpdateResult checkForUpdate()
{
    return UpdateResult::NoUpdate;
}
