// Transcription: the recognised text of a recording with its speakers, and
// the commands around it.
#pragma once

#include "transcription/transcription_commands.h"
#include "transcription/transcription_text.h"
