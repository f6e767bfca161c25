// Compiles: the public headers of the linked modules, the toolkit's and the ones it links in
// turn, are on the include path.
#include "runtime/text.h"
#include "runtime/ui/form.h"
#include "runtime/ui/qt_text.h"
#include "server/config.h"

namespace {
[[maybe_unused]] QString Greeting() { return lanzhou::ui::ToQt(lanzhou::W("你好")); }
}  // namespace
