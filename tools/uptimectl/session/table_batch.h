// A batch of table changes on the engine, held for the life of the object:
// the adds, updates and deletes made meanwhile reach the disk together, in
// one write of each file, at commit(); a batch left without a commit (an
// exception on the way) is discarded, so nothing of it is in the engine.
#ifndef UPTIMECTL_SESSION_TABLE_BATCH_H
#define UPTIMECTL_SESSION_TABLE_BATCH_H

namespace uptimectl {

class TableBatch {
public:
    // Opens the batch; throws Failure when the engine refuses it.
    TableBatch();
    ~TableBatch();
    TableBatch(const TableBatch &) = delete;
    TableBatch &operator=(const TableBatch &) = delete;

    // Writes and applies the batch. Throws Failure, with the engine's table
    // in memory and on disk as before the batch, when it cannot be written.
    void commit();

private:
    bool open_ = true;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_TABLE_BATCH_H
