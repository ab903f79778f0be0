// OCR orchestration: which engine recognises a file and in what order, the
// limits and chunk plans of each engine, the provider breaker and the free
// lane's day ledger, the chunked run against the user's own recognition box
// with its resumable cache, and the clean-up of what the engines return.
//
// This header holds the module's commands; the rest sits in one header per
// concern beside it:
//   text_cleanup.h       what a recognised text goes through before it is kept
//   catalogue.h          each engine's limits and chunk plans, the PDF work,
//                        and the free lane's day ledger
//   engine_keys.h        the engines' keys and the OCR activations bound to them
//   breaker.h            the provider breaker
//   gateway.h            the chunked run on the user's own recognition box
//   route.h              which engines a file goes to, and the engine calls
//   route_decision.h     the route decision and the order of an engine chain
//   attachment_ocr.h     a workspace attachment's OCR run
//   production.h         the production OCR stage and its execution grants
//   artifacts.h          the verified OCR artifacts the source views reuse
//   reocr.h              re-recognition and transcription requests
//   identity_documents.h recognising an identity document
#pragma once

namespace qm::commands {
class CommandTable;
}

namespace qm::ocr {

// ---------------------------------------------------------------- commands

void register_ocr_commands(commands::CommandTable& table);

}  // namespace qm::ocr
