#include "kvm_clipboard_base.h"

TKvmClipboardBackend::~TKvmClipboardBackend() = default;

int64_t TKvmClipboardBackend::SequenceNumber() { return 0; }

void TKvmClipboardBackend::PumpMessages() {}

void TKvmClipboardBackend::EndRead() {}
