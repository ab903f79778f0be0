/*
 * Satisfies the OCR command registration call while leaving the table unchanged.
 */
#include "commands/command_table.h"
#include "ocr/ocr.h"

namespace qm::ocr {

void register_ocr_commands(commands::CommandTable&) {}

}  // namespace qm::ocr
