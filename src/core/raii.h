// Owners for the resources the engine borrows from its libraries, so that
// every path out of a function releases them.
#ifndef UPTIME_CORE_RAII_H
#define UPTIME_CORE_RAII_H

#include <yyjson.h>

#include <cstdlib>
#include <memory>

namespace ue {

struct YyjsonMutDocFree {
    void operator()(yyjson_mut_doc *doc) const noexcept { yyjson_mut_doc_free(doc); }
};
// A mutable document, freed with everything built in it.
using YyjsonMutDoc = std::unique_ptr<yyjson_mut_doc, YyjsonMutDocFree>;

struct MallocFree {
    void operator()(void *p) const noexcept { std::free(p); }
};
// A text written by yyjson with the default allocator.
using YyjsonText = std::unique_ptr<char, MallocFree>;

}  // namespace ue

#endif  // UPTIME_CORE_RAII_H
