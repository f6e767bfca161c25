// Giving the memory of a finished query back to the system.
//
// A usage query moves a result of several megabytes through a few buffers (the reply, the
// caller's copy, the byte array, the recordset's texts, the sheet's cells), all freed again
// by its end, some on the library's threads. The C library keeps freed pages for reuse, so
// without a trim the resident set left by one query is the starting point of the next and
// grows over a session of queries.
#pragma once

namespace lanzhou::app {

// Returns the free pages of every heap of the process to the system. Takes a few
// milliseconds after a large query; safe on any thread.
void ReturnFreedMemoryToTheSystem();

}  // namespace lanzhou::app
