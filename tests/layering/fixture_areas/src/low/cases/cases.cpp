// A lower area that reaches up, its dependency declared.
#include "high/board/board.h"
