#pragma once

#include "platform/base/error.h"

namespace platform {

// Makes sure descriptors 0, 1 and 2 are open, giving /dev/null to any that
// is closed. Call it first thing in main: a closed standard output would
// otherwise be taken by the next file or socket the process opens, and what
// is printed (a credential) would go there. The stand-ins are read-only, so
// writing to a standard stream that was closed still fails as it would have.
Status OpenStandardDescriptors();

}  // namespace platform
