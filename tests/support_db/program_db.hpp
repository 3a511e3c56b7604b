// The program's own database, for the services that read the acting user with no unit of work
// open.
#pragma once

#include "tavrin/domain/permissions.hpp"

namespace tavrin::testing {

// The program's own database for services that read the stored user with no unit of work open
// (the settings screen's file-level services): the local file the default setting names in the
// current data directory (make one first with ScopedDataDir), migrated, with one active
// administrator. The process-wide engine is reset when it goes.
class ProgramDatabase {
public:
    ProgramDatabase();
    ~ProgramDatabase();
    ProgramDatabase(const ProgramDatabase&) = delete;
    ProgramDatabase& operator=(const ProgramDatabase&) = delete;

    // The stored administrator as sign-in gives it (role "admin", its organisation).
    const domain::SessionUser& admin() const { return admin_; }

private:
    domain::SessionUser admin_;
};

}  // namespace tavrin::testing
