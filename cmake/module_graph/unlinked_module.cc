// Must not compile: this target links only the runtime, and the server's headers are not on
// its include path.
#include "runtime/text.h"
#include "server/config.h"
