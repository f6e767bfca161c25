// Must not compile: web access links the deployment record privately, so a user of web access
// does not see the record's header.
#include "web/web_access.h"
#include "deploy/deployment.h"
