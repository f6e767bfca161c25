// What a listed statement can do to a database, judged from its shape alone: whether running
// it a second time, on another connection, could change anything that running it once did
// not. A backend whose connection broke under a statement runs it again only when it cannot.
#pragma once

#include <string_view>

#include "server/statement_shape.h"

namespace lanzhou::server {

// True for a SELECT that names no call that could write (a stored function, a sequence's
// next value, a lock) and writes no file or variable (INTO), and for a SET of the
// session's own settings, which a new connection is given afresh. Anything else, and
// anything this does not know, could change data: false.
bool CannotChangeData(const Shape& shape);

// The same for a statement's text; false when the text has no shape.
bool CannotChangeData(std::string_view sql);

}  // namespace lanzhou::server
