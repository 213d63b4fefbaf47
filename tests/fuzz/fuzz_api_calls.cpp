// Fuzz target: the input is a sequence of calls of the C interface with
// arbitrary arguments (ids that are live, prefixes or near misses of live
// ids, or any bytes; texts of any bytes; integer extremes; NaN and
// infinite latencies), checked against a model of the table after every
// call. Checks run only for monitors whose type runs no probe, and the
// webhook URL always names a port on 127.0.0.1 that refuses connections, so
// no input reaches the network.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/state.h"
#include "fuzz_support.h"
#include "uptime_engine.h"

namespace {

using ue_fuzz::fail;

// Turns each input into at most 48 calls and keeps this small model beside the engine: the ids in
// table order, with each monitor's type. The pick functions draw arguments, the model predicts the
// result and the message, and the expect functions compare. A successful add or delete is repeated
// on the model, and after each step the whole table is compared with it. The type is kept because
// it decides whether a check may be run without reaching the network.
struct ModelMonitor {
    std::string id;
    int32_t type;
};

// A port on 127.0.0.1 held bound but not listening: connects to it are refused.
int refusing_port() {
    // The initializer runs once per process, so later calls return the same port and no further
    // sockets are opened.
    static const int port = [] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port field is still 0, which lets the system choose a free port; getsockname then
        // reads back which one it was. The order matters, as each step needs the one before it.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            fail("cannot hold a loopback port");
        return static_cast<int>(ntohs(addr.sin_port));  // the socket stays open for the process's life
    }();
    return port;
}

int32_t pick_int32(FuzzedDataProvider &in) {
    static constexpr int32_t notable[] = {0, 1, 2, 3, 4, 99, -1, INT32_MIN, INT32_MAX, 60};
    // About half of the draws come from the list, since edge values such as INT32_MIN would rarely
    // turn up among random integers. The other draws cover the full range.
    if (in.ConsumeBool()) return in.PickValueInArray(notable);
    return in.ConsumeIntegral<int32_t>();
}

int64_t pick_time(FuzzedDataProvider &in) {
    // 86399 and 86400 lie on either side of a day's end in seconds; the extremes make careless
    // time arithmetic overflow.
    static constexpr int64_t notable[] = {0, 1, -1, 86399, 86400, -86400, INT64_MIN, INT64_MAX, 1700000000};
    if (in.ConsumeBool()) return in.PickValueInArray(notable);
    return in.ConsumeIntegral<int64_t>();
}

double pick_latency(FuzzedDataProvider &in) {
    // 3.5e38 is finite as a double but larger than the largest float, so it tests narrowing. NaN
    // compares false with everything, itself included, so it slips through range checks written
    // the wrong way round.
    static constexpr double notable[] = {0.0,
                                         -0.0,
                                         0.1,
                                         -1.0,
                                         1e300,
                                         -1e300,
                                         3.5e38,
                                         std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::denorm_min()};
    if (in.ConsumeBool()) return in.PickValueInArray(notable);
    return in.ConsumeFloatingPoint<double>();
}

// A text argument: null, or bytes of the input (any byte but NUL).
std::optional<std::string> pick_text(FuzzedDataProvider &in, std::size_t max) {
    // About one text in sixteen is null; nullopt keeps that apart from an empty string.
    if (in.ConsumeIntegralInRange(0, 15) == 0) return std::nullopt;
    return in.ConsumeRandomLengthString(max);
}

// An id argument; nullopt stands for a null pointer.
std::optional<std::string> pick_id(FuzzedDataProvider &in, const std::vector<ModelMonitor> &model) {
    // 0 gives null, 1 a live id unchanged, 2 to 4 a near miss of a live id, and 5 arbitrary bytes.
    const int how = in.ConsumeIntegralInRange(0, 5);
    if (how == 0) return std::nullopt;
    // The empty model has to be caught here: size() - 1 below would wrap around to a huge index.
    if (model.empty() || how == 5) return in.ConsumeRandomLengthString(64);
    std::string id = model[in.ConsumeIntegralInRange<std::size_t>(0, model.size() - 1)].id;
    switch (how) {
        case 2:  // a prefix, never the whole id
            // The largest length is one less than the id's, so a 36-character id keeps 0 to 35
            // characters.
            id.resize(in.ConsumeIntegralInRange<std::size_t>(0, id.size() - 1));
            break;
        case 3: {  // one character changed
            std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, id.size() - 1);
            // Ids use lowercase hex digits, so an uppercase letter makes a mismatch. The second
            // choice keeps the change real even if the character were already 'A'.
            id[at] = id[at] == 'A' ? 'B' : 'A';
            break;
        }
        case 4:  // something after it
            id += in.ConsumeBool() ? " " : "0";
            break;
        default:
            break;
    }
    return id;
}

const char *ptr(const std::optional<std::string> &text) {
    // The pointer belongs to the optional's string, so the caller must keep that optional in a
    // variable until the call has returned.
    return text ? text->c_str() : nullptr;
}

// Gives the index in the model, which is also the row in the engine's table, or -1 for null and
// unknown ids alike.
int find(const std::vector<ModelMonitor> &model, const std::optional<std::string> &id) {
    if (!id) return -1;
    for (std::size_t i = 0; i < model.size(); i++)
        if (model[i].id == *id) return static_cast<int>(i);
    return -1;
}

void expect_result(int got, int want, const char *call, const char *message = nullptr) {
    if (got != want) fail(call, "result " + std::to_string(got) + ", expected " + std::to_string(want));
    // The text is compared only where a failure was expected, because a success leaves the message
    // of an earlier call in place.
    if (want == -1 && message != nullptr && std::strcmp(uptime_last_error(), message) != 0)
        fail(call, std::string("message \"") + uptime_last_error() + "\", expected \"" + message + "\"");
}

// Calls that take a monitor id answer the same three ways.
void expect_by_id(int got, const std::vector<ModelMonitor> &model, const std::optional<std::string> &id,
                  const char *call) {
    // A null id is handled before the lookup because find answers -1 for it too, while the engine
    // uses a different message. These expectations hold for a running engine only.
    if (!id)
        expect_result(got, -1, call, ue::MSG_NOT_INITIALIZED_OR_NULL_ID);
    else if (find(model, id) < 0)
        expect_result(got, -1, call, ue::MSG_MONITOR_NOT_FOUND);
    else
        expect_result(got, 0, call);
}

void check_model(const std::vector<ModelMonitor> &model) {
    // The sizes are compared first, so the loop below reads only rows that are in use.
    if (ue::s_monitor_count != static_cast<int32_t>(model.size())) fail("table size differs from the model");
    // Comparing by index checks the order as well: adds append and deletes close the gap, in the
    // model as in the table.
    for (std::size_t i = 0; i < model.size(); i++)
        if (model[i].id != ue::s_monitors[i].id) fail("table order differs from the model", model[i].id);
    ue_fuzz::check_table_bounds();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The model begins empty, so the storage is reset before the engine starts and could load the
    // table of an earlier input.
    ue_fuzz::reset_storage();
    const std::string dir = ue_fuzz::storage_dir();
    uptime_engine_init(dir.c_str());
    std::vector<ModelMonitor> model;
    // The closing slash matters: bytes appended later fall into the path. Without it, appended
    // digits would run on into the port number.
    const std::string hook = "http://127.0.0.1:" + std::to_string(refusing_port()) + "/";

    // The limit bounds the time one input can take; running out of bytes ends the sequence
    // earlier.
    for (int step = 0; step < 48 && in.remaining_bytes() > 0; step++) {
        // 5 and 6 share one branch, which makes reading the views twice as likely, and 10 falls to
        // the default.
        switch (in.ConsumeIntegralInRange(0, 11)) {
            case 0: {
                // Each argument is drawn in a statement of its own. Drawn inside the call, they
                // would be evaluated in an unspecified order, and the same input could mean
                // different calls.
                auto name = pick_text(in, 300);
                const int32_t type = pick_int32(in);
                auto target = pick_text(in, 700);
                const int32_t interval = pick_int32(in);
                char out_id[UPTIME_ID_BUFFER_SIZE + 1];
                out_id[UPTIME_ID_BUFFER_SIZE] = 'x';  // a canary past the 37 bytes
                const bool want_id = in.ConsumeBool();
                const int rc =
                    uptime_monitor_add(ptr(name), type, ptr(target), interval, want_id ? out_id : nullptr);
                // The order of the branches is the order of the engine's checks: a null name on a
                // full table is reported as an invalid name, not as lack of capacity.
                if (!name || !target) {
                    expect_result(rc, -1, "add", ue::MSG_INVALID_NAME_OR_TARGET);
                } else if (model.size() >= ue::MAX_MONITORS) {
                    expect_result(rc, -1, "add", ue::MSG_CAPACITY_REACHED);
                } else {
                    expect_result(rc, 0, "add");
                    // The model has not grown yet, so its size is the index of the row just
                    // appended.
                    const ue::Monitor &m = ue::s_monitors[model.size()];
                    if (want_id && (std::strcmp(out_id, m.id) != 0 || out_id[UPTIME_ID_BUFFER_SIZE] != 'x'))
                        fail("add wrote a wrong id");
                    // With interval -5 the row must hold 60, with 7 it must hold 7; the type is
                    // stored unchanged whatever its value.
                    if (m.interval_sec != (interval > 0 ? interval : 60) || m.type != type)
                        fail("add stored other settings");
                    model.push_back({m.id, type});
                }
                break;
            }
            case 1: {
                auto id = pick_id(in, model);
                const int rc = uptime_monitor_delete(ptr(id));
                expect_by_id(rc, model, id, "delete");
                // The expectation above has already tied a result of 0 to a known id, so find
                // gives a valid index here.
                if (rc == 0) model.erase(model.begin() + find(model, id));
                break;
            }
            case 2: {
                auto id = pick_id(in, model);
                const int32_t status = pick_int32(in);
                const int64_t time = pick_time(in);
                const double latency = pick_latency(in);
                // Status, time and latency have no part in the expected result: any values are
                // accepted for a live id, NaN and extreme times included.
                expect_by_id(uptime_heartbeat_record(ptr(id), status, time, latency), model, id, "record");
                break;
            }
            case 3: {
                auto id = pick_id(in, model);
                const double percent = uptime_get_percent_90d(ptr(id));
                // Written as a negated range so that NaN fails: both comparisons are false for it,
                // whereas testing for below 0 or above 100 would let it pass.
                if (!(percent >= 0.0 && percent <= 100.0)) fail("uptime outside 0..100");
                if (find(model, id) < 0 && percent != 100.0) fail("uptime of no monitor is not 100");
                break;
            }
            case 4: {
                auto id = pick_id(in, model);
                const int at = find(model, id);
                // An unknown id gives -1, which is tested first so that it never serves as an
                // index. Unknown ids still go on to the call, since they cannot start a probe.
                if (at >= 0 && model[at].type >= HTTP && model[at].type <= PING) break;  // no real probes
                // -7 is neither a status nor a latency expected from the call, so it shows whether
                // the outputs were written.
                int32_t status = -7;
                double latency = -7.0;
                const bool outs = in.ConsumeBool();
                const int rc = uptime_check_now(ptr(id), outs ? &status : nullptr, outs ? &latency : nullptr);
                expect_by_id(rc, model, id, "check");
                // A type without a probe still counts as a completed check: the call returns 0 and
                // reports down with latency 0.
                if (outs && rc == 0 && (status != STATUS_DOWN || latency != 0.0))
                    fail("check of no probe type");
                if (outs && rc != 0 && (status != -7 || latency != -7.0))
                    fail("failed check wrote its outputs");
                break;
            }
            case 5:
            case 6:
                ue_fuzz::read_views();
                if (in.ConsumeBool()) {
                    auto id = pick_id(in, model);
                    const int32_t limit = pick_int32(in);
                    std::string beats = uptime_get_heartbeats_json(ptr(id), limit);
                    // The view has no error result, so a null or unknown id must give an empty
                    // list whatever the limit is.
                    if (find(model, id) < 0 && beats != "[]") fail("heartbeats of no monitor");
                }
                break;
            case 7:
                expect_result(uptime_save_state(), 0, "save");
                break;
            case 8: {
                const int how = in.ConsumeIntegralInRange(0, 2);
                // Drawn even when the URL ends up unused. The 1100 bytes can take the text past
                // the 1023 that are kept, so the cut is exercised too.
                std::string url = hook + in.ConsumeRandomLengthString(1100);
                expect_result(uptime_set_webhook_url(how == 0   ? nullptr
                                                     : how == 1 ? ""
                                                                : url.c_str()),
                              0, "webhook");
                break;
            }
            case 9: {
                // Read while the engine still runs; these views are the reference for the state
                // that the restart has to rebuild from disk.
                const ue_fuzz::EngineViews before = ue_fuzz::read_views();
                uptime_engine_cleanup();
                if (in.ConsumeBool()) {  // every call fails while stopped
                    expect_result(uptime_save_state(), -1, "save while stopped", ue::MSG_NOT_INITIALIZED);
                    expect_result(uptime_monitor_add("n", 0, "t", 0, nullptr), -1, "add while stopped",
                                  ue::MSG_NOT_INITIALIZED);
                    // The list has no error code, so a stopped engine answers with an empty array,
                    // even though the model may still hold monitors.
                    if (std::strcmp(uptime_monitors_list_json(), "[]") != 0) fail("list while stopped");
                }
                // The same directory is used again, so the model stays valid and is compared
                // straight away, before the views.
                uptime_engine_init(dir.c_str());
                check_model(model);
                if (!(ue_fuzz::read_views() == before)) fail("restart changed the table", before.list);
                break;
            }
            case 11: {
                // Ready-made objects get past the parser far more often than random bytes would,
                // while the other half of the draws covers malformed and null text.
                static const char *const known[] = {R"({"timeout": 2, "headers": {"X-Key": "v"}})", "{}",
                                                    R"({"expect_status": [401]})", R"({"unknown": 1})"};
                auto id = pick_id(in, model);
                std::optional<std::string> json = in.ConsumeBool()
                                                      ? std::optional<std::string>(in.PickValueInArray(known))
                                                      : pick_text(in, 300);
                char message[UPTIME_OPTIONS_MESSAGE_SIZE + 1];
                message[UPTIME_OPTIONS_MESSAGE_SIZE] = 'x';  // a canary past the buffer
                const int rc = uptime_monitor_set_options(ptr(id), ptr(json), message);
                // The model does not predict whether the options are acceptable, so a live id may
                // give either result. A failure must then carry the options message, and the other
                // branch settles success, null ids and unknown ids.
                if (rc == -1 && id && find(model, id) >= 0) {
                    expect_result(rc, -1, "set options", ue::MSG_INVALID_OPTIONS);
                    if (std::strlen(message) == 0 || message[UPTIME_OPTIONS_MESSAGE_SIZE] != 'x')
                        fail("set options gave no message or wrote past it");
                } else {
                    expect_by_id(rc, model, id, "set options");
                }
                break;
            }
            default:
                if (uptime_last_error() == nullptr) fail("last error is null");
                break;
        }
        // Runs after failed calls too, so a refused call that changed the table is caught at the
        // step that did it.
        check_model(model);
    }
    // One process runs many inputs, and a start while the engine is running keeps the old table,
    // so the engine has to be stopped before the next input.
    uptime_engine_cleanup();
    return 0;
}
