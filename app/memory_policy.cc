/*
 * Hands the heap's freed pages back to the system through glibc's malloc_trim.
 */
#include "app/memory_policy.h"

#include <malloc.h>

namespace lanzhou::app {

// A pad of 0 leaves no extra free space untrimmed at the heap's top.
void ReturnFreedMemoryToTheSystem() { malloc_trim(0); }

}  // namespace lanzhou::app
