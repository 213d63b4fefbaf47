// Fuzz target: the input is the heartbeat file of the one monitor that
// monitors.json lists; the engine starts on it, reports both views, saves,
// stops, and starts again to the same state.
#include <cstring>

#include "fuzz_support.h"

namespace {

constexpr char MONITOR_ID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char MONITORS_JSON[] =
    R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"fuzzed history","type":99,)"
    R"("target":"","interval_sec":60,"status":1,"last_latency_ms":1.5,"last_check":0,"created_at":0}])";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ue_fuzz::reset_storage();
    ue_fuzz::write_storage_file("monitors.json", reinterpret_cast<const uint8_t *>(MONITORS_JSON),
                                std::strlen(MONITORS_JSON));
    ue_fuzz::write_storage_file(std::string("data/") + MONITOR_ID + "/heartbeats.dat", data, size);
    ue_fuzz::start_save_restart_round();
    return 0;
}
