// Trust stores parsed once per content of their file and shared by every
// TLS connection of the checks.
#include "checks/trust_store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/robust.h"

namespace ue {

namespace {

// What tells one content of a file from the next: a file replaced by a
// rename has another inode, one rewritten in place another change time.
struct Stamp {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp &) const = default;
};

Stamp stamp_of(const struct stat &st) noexcept {
    Stamp s;
    s.present = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return s;
}

Stamp stamp_at(const std::string &path) noexcept {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return Stamp{};
    return stamp_of(st);
}

// Where the system's authorities are: the transfer library's bundle and
// directory (what its transfers trusted when left to themselves), else the
// TLS library's defaults.
struct SystemPaths {
    std::string file, dir;
};

const SystemPaths &system_paths() noexcept {
    static const SystemPaths *paths = [] {
        auto *p = new (std::nothrow) SystemPaths;
        if (p == nullptr) return p;
        try {
            const char *file = nullptr;
            const char *dir = nullptr;
#if LIBCURL_VERSION_NUM >= 0x075400
            if (CURL *handle = curl_easy_init()) {
                curl_easy_getinfo(handle, CURLINFO_CAINFO, &file);
                curl_easy_getinfo(handle, CURLINFO_CAPATH, &dir);
                // The defaults are the library's own strings, alive after the handle.
                p->file = file != nullptr ? file : "";
                p->dir = dir != nullptr ? dir : "";
                curl_easy_cleanup(handle);
            }
#endif
            if (p->file.empty() && p->dir.empty()) {
                p->file = X509_get_default_cert_file();
                p->dir = X509_get_default_cert_dir();
            }
        } catch (const std::bad_alloc &) {
        }
        return p;
    }();
    static const SystemPaths none;
    return paths != nullptr ? *paths : none;
}

// A CA file is a few hundred kilobytes; a bound keeps a wrong path (a
// disk image, say) from being read whole.
constexpr off_t MAX_CA_FILE = 64 * 1024 * 1024;

// Reads the regular file at path whole, with the stamp of what was read.
bool read_ca_file(const std::string &path, std::string &text, Stamp &stamp) noexcept {
    OwnedFd fd(robust_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_CA_FILE) return false;
    try {
        text.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc &) {
        return false;
    }
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = robust_read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    stamp = stamp_of(st);
    return true;
}

// Adds every certificate and CRL of the PEM text to store, as the TLS
// library does with a CA file; false when the text has a fault or none.
bool add_pem(X509_STORE *store, const std::string &text) noexcept {
    using Bio = Owner<PointerTraits<BIO, BIO_free_all>>;
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return false;
    STACK_OF(X509_INFO) *infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    if (infos == nullptr) return false;
    int added = 0;
    bool ok = true;
    for (int i = 0; i < sk_X509_INFO_num(infos) && ok; i++) {
        X509_INFO *info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) {
            ok = X509_STORE_add_cert(store, info->x509) == 1;
            added++;
        }
        if (ok && info->crl != nullptr) {
            ok = X509_STORE_add_crl(store, info->crl) == 1;
            added++;
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return ok && added > 0;
}

// A cached store: the monitor's CA file (empty for the system's) and the
// stamps of what it was parsed from.
struct Entry {
    std::string ca_file;
    Stamp file, dir;
    TrustStoreRef store;
    uint64_t used = 0;
};

// Distinct CA files are few; the bound only keeps files that no monitor
// names any more from piling up. The least recently used goes first.
constexpr std::size_t MAX_ENTRIES = 32;

std::mutex s_mutex;
// Never destroyed: a connection may still hold a store as the process ends.
std::vector<Entry> &entries() noexcept {
    static auto *all = new std::vector<Entry>;
    return *all;
}
uint64_t s_clock = 0;

// A new reference to the cached store whose stamps match; null when none does.
TrustStoreRef cached(const char *ca_file, const Stamp &file, const Stamp &dir) noexcept {
    std::lock_guard lock(s_mutex);
    for (Entry &e : entries())
        if (e.ca_file == ca_file && e.file == file && e.dir == dir && X509_STORE_up_ref(e.store.get()) == 1) {
            e.used = ++s_clock;
            return TrustStoreRef(e.store.get());
        }
    return TrustStoreRef();
}

// Puts a freshly parsed store in the cache, replacing the older copy of the same file.
void keep(const char *ca_file, const Stamp &file, const Stamp &dir, X509_STORE *store) noexcept {
    if (X509_STORE_up_ref(store) != 1) return;
    TrustStoreRef ref(store);
    std::lock_guard lock(s_mutex);
    std::vector<Entry> &all = entries();
    Entry *slot = nullptr;
    for (Entry &e : all)
        if (e.ca_file == ca_file) slot = &e;
    try {
        if (slot == nullptr && all.size() < MAX_ENTRIES) slot = &all.emplace_back();
        if (slot == nullptr) {
            slot = &all.front();
            for (Entry &e : all)
                if (e.used < slot->used) slot = &e;
        }
        slot->ca_file = ca_file;
    } catch (const std::bad_alloc &) {
        return;  // served uncached
    }
    slot->file = file;
    slot->dir = dir;
    slot->store = std::move(ref);
    slot->used = ++s_clock;
}

// Parses the store afresh; the stamps are those of what was read.
TrustStoreRef load(const char *ca_file, Stamp &file, Stamp &dir) noexcept {
    TrustStoreRef store(X509_STORE_new());
    if (!store) return store;
    std::string text;
    if (ca_file[0] != '\0') {
        if (!read_ca_file(ca_file, text, file) || !add_pem(store.get(), text)) store.reset();
    } else {
        // The system's bundle may be missing; the directory alone then
        // serves. A bundle that cannot be parsed adds nothing until it changes.
        const SystemPaths &paths = system_paths();
        if (read_ca_file(paths.file, text, file)) add_pem(store.get(), text);
        if (!paths.dir.empty()) {
            dir = stamp_at(paths.dir);
            X509_STORE_load_path(store.get(), paths.dir.c_str());
        }
    }
    ERR_clear_error();
    return store;
}

}  // namespace

TrustStoreRef trust_store(const char *ca_file) noexcept {
    const bool system = ca_file[0] == '\0';
    std::string file_path;
    try {
        file_path = system ? system_paths().file : ca_file;
    } catch (const std::bad_alloc &) {
        return TrustStoreRef();
    }
    const Stamp file_now = stamp_at(file_path);
    const Stamp dir_now = system ? stamp_at(system_paths().dir) : Stamp{};
    if (TrustStoreRef hit = cached(ca_file, file_now, dir_now)) return hit;
    Stamp file, dir;
    TrustStoreRef store = load(ca_file, file, dir);
    if (store) keep(ca_file, file, dir, store.get());
    return store;
}

}  // namespace ue
