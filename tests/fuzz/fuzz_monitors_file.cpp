// Fuzz target: the input is monitors.json (with no heartbeat files); the
// engine starts on it, reports both views, saves, stops, and starts again to
// the same state.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ue_fuzz::reset_storage();
    ue_fuzz::write_storage_file("monitors.json", data, size);
    ue_fuzz::start_save_restart_round();
    return 0;
}
