#include "base/notes/notes.h"
