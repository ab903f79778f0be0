// The case archive: the draft volume and its catalogue checks, and the
// preprocessing jobs of the material that goes into it.
#pragma once

#include "archive/archive_preprocessing.h"
#include "archive/archive_preview.h"
#include "archive/archive_values.h"
