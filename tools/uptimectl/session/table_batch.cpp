// The engine's batch of table changes as an owned object (see table_batch.h).
#include "session/table_batch.h"

#include <string>

#include "failure.h"
#include "uptime_engine.h"

namespace uptimectl {

TableBatch::TableBatch() {
    if (uptime_batch_begin() != 0)
        throw Failure(std::string("cannot change the table: ") + uptime_last_error());
}

TableBatch::~TableBatch() {
    if (open_) uptime_batch_abort();
}

void TableBatch::commit() {
    open_ = false;
    if (uptime_batch_commit() != 0)
        throw Failure(std::string("the changed monitors did not reach the disk (nothing changed): ") +
                      uptime_last_error());
}

}  // namespace uptimectl
