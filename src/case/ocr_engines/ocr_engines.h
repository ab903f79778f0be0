// The clients of the OCR and speech-to-text engines (the cloud OCR
// services, the user's own recognition box and its gateway, the
// speech-to-text endpoint) and the commands that check those engines.
#pragma once

#include "case/ocr_engines/engine_context.h"
#include "case/ocr_engines/local_box.h"
#include "case/ocr_engines/upload.h"
#include "case/ocr_engines/asr.h"
#include "case/ocr_engines/engine_checks.h"
#include "case/ocr_engines/engine_commands.h"
#include "case/ocr_engines/cloud_common.h"
#include "case/ocr_engines/paddle.h"
#include "case/ocr_engines/mineru.h"
#include "case/ocr_engines/textin.h"
#include "case/ocr_engines/service_bases.h"
