// The certificates a TLS check trusts: the system's authorities or those of
// a monitor's CA file, parsed once and shared by every connection of the
// process, and parsed again only when the file on disk changes. Parsing a
// system bundle costs several times a loopback handshake, so a check that
// parsed it afresh would spend most of its CPU there.
#ifndef UPTIME_CHECKS_TRUST_STORE_H
#define UPTIME_CHECKS_TRUST_STORE_H

#include <openssl/x509_vfy.h>

#include "base/owners.h"

namespace ue {

// One reference to a shared store; dropping it never frees a store that
// another connection still verifies with.
using TrustStoreRef = Owner<PointerTraits<X509_STORE, X509_STORE_free>>;

// The store that trusts ca_file's certificates (and CRLs), or the system's
// authorities when ca_file is empty: those of the transfer library's CA
// bundle and directory, else the TLS library's defaults. A file is read
// again when its identity, size, or change times differ from those of the
// copy parsed, so a replaced or rewritten file is trusted as it now is.
// Null when ca_file cannot be read or holds no certificate (the system's
// store is never null while memory lasts). Thread-safe.
TrustStoreRef trust_store(const char *ca_file) noexcept;

}  // namespace ue

#endif  // UPTIME_CHECKS_TRUST_STORE_H
