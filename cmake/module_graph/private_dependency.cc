// Must not compile: web access links the deployment record privately, so a user of web access
// does not see the record's header.
#include "deploy/deployment.h"
#include "web/web_access.h"
