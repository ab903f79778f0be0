// Transcription: the recognised text of a recording with its speakers, and
// the commands around it.
#pragma once

#include "models/transcription/transcription_commands.h"
#include "models/transcription/transcription_text.h"
