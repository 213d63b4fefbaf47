// Fuzz target: the input is config.json; the engine starts on it, reports
// both views, saves, stops, and starts again to the same state.
#include <cstring>

#include "core/state.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ue_fuzz::reset_storage();
    ue_fuzz::write_storage_file("config.json", data, size);
    ue_fuzz::start_save_restart_round();
    if (std::memchr(ue::s_webhook_url, '\0', sizeof ue::s_webhook_url) == nullptr)
        ue_fuzz::fail("webhook URL not terminated");
    return 0;
}
