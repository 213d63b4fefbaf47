// The tool-wide error: a command that could not do its job. Any wing may
// throw it; main writes its message to standard error and exits with
// status 1. It lives apart from the command line so that the lower wings
// never include the command line's header.
#ifndef UPTIMECTL_FAILURE_H
#define UPTIMECTL_FAILURE_H

#include <stdexcept>

namespace uptimectl {

class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_FAILURE_H
