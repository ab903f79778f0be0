// The clients of the OCR and speech-to-text engines (the cloud OCR
// services, the user's own recognition box and its gateway, the
// speech-to-text endpoint) and the commands that check those engines.
#pragma once

#include "ocr_engines/engine_context.h"
#include "ocr_engines/local_box.h"
#include "ocr_engines/upload.h"
#include "ocr_engines/asr.h"
#include "ocr_engines/engine_checks.h"
#include "ocr_engines/engine_commands.h"
#include "ocr_engines/cloud_common.h"
#include "ocr_engines/paddle.h"
#include "ocr_engines/mineru.h"
#include "ocr_engines/textin.h"
#include "ocr_engines/service_bases.h"
