// The older name of the backup service: the same operations and records as db_backup.
#pragma once

#include "tavrin/services/db_backup.hpp"

namespace tavrin::services {

namespace sqlite_backup = db_backup;

}  // namespace tavrin::services
