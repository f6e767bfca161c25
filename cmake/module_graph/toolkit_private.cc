// Must not compile: the toolkit's control state is private to the toolkit, even for a target
// that links it.
#include "runtime/ui/control_core.h"
#include "runtime/ui/form.h"
