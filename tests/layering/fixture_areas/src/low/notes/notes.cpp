// A lower module that reaches up only through what it uses: it declares
// nothing of the higher area, yet includes from it.
#include "high/board/board.h"
