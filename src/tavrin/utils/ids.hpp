// Public identifiers: the random keys that name rows between tills.
#pragma once

#include <string>

namespace tavrin::utils::ids {

// A fresh version-4 UUID from a cryptographically strong source, as 36 lower-case characters
// ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx").
std::string new_uuid();

}  // namespace tavrin::utils::ids

namespace tavrin::utils {
using ids::new_uuid;
}  // namespace tavrin::utils
