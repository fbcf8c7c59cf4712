// libbkagent.so is the whole core archive behind the bkagent_* functions of bkagent.h;
// the version script hides every other symbol. This unit only anchors the target.
#include "bkagent.h"
