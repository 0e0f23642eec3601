// sec1: key files, sealing and wiping over libsodium (see sec1.h).
#include "secrets/sec1.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/bss1.h"
#include "trace/ras1.h"

RAS1_UNIT("sec1");

static_assert(SEC1_KEY_SIZE == crypto_secretbox_KEYBYTES, "key size");
static_assert(SEC1_NONCE_SIZE == crypto_secretbox_NONCEBYTES, "nonce size");
static_assert(SEC1_SEAL_OVERHEAD == crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES, "seal overhead");

namespace {

// sodium_init may be called again and again, but its answer is needed only once.
bool cryptoReady() {
    static BSS1_Once once;
    static bool ready = false;
    BSS1_InitializeOnce(&once, [](void*) { ready = sodium_init() >= 0; }, nullptr);
    if (!ready) RAS1_Printf(RAS1_THIS, __LINE__, "The crypto library did not initialise");
    return ready;
}

// Makes a new key file at `path` holding a new random key. The file is
// created exclusively: a file that appeared meanwhile is not replaced.
int createKeyFile(const char* path, unsigned char* key) {
    randombytes_buf(key, SEC1_KEY_SIZE);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Cannot create key file %s (errno %d)", path, errno);
        return SEC1_FAILED;
    }
    // fchmod: the creation mode is narrowed by the umask, never widened, but
    // say it once more in case the umask is unusual.
    bool ok = fchmod(fd, 0600) == 0 && write(fd, key, SEC1_KEY_SIZE) == (ssize_t)SEC1_KEY_SIZE;
    ok = (close(fd) == 0) && ok;
    if (!ok) {
        unlink(path);
        RAS1_Printf(RAS1_THIS, __LINE__, "Cannot write key file %s", path);
    }
    return ok ? SEC1_OK : SEC1_FAILED;
}

// Reads the key of an open key file, refusing one that others may access.
int readKeyFile(int fd, const char* path, unsigned char* key) {
    struct stat st;
    if (fstat(fd, &st) != 0) return SEC1_FAILED;
    if (st.st_mode & 077) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Key file %s may be read by others (mode %o): refused", path,
                    (unsigned)(st.st_mode & 0777));
        return SEC1_REFUSED;
    }
    if (read(fd, key, SEC1_KEY_SIZE) != (ssize_t)SEC1_KEY_SIZE) {
        RAS1_Printf(RAS1_THIS, __LINE__, "Key file %s holds no key", path);
        return SEC1_REFUSED;
    }
    return SEC1_OK;
}

}  // namespace

int SEC1_LoadKey(const char* path, int create, unsigned char* key) {
    RAS1_FLOW(flow);
    int ras = flow.level();
    int rc = path == nullptr || key == nullptr ? SEC1_BADARG : SEC1_OK;
    if (rc == SEC1_OK && !cryptoReady()) rc = SEC1_FAILED;
    int fd = rc == SEC1_OK ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (rc == SEC1_OK && fd < 0) {
        if (errno != ENOENT) rc = SEC1_FAILED;
        else rc = create ? createKeyFile(path, key) : SEC1_NOTFOUND;
    } else if (rc == SEC1_OK) {
        rc = readKeyFile(fd, path, key);
    }
    if (fd >= 0) close(fd);
    if (rc != SEC1_OK && key != nullptr) sodium_memzero(key, SEC1_KEY_SIZE);
    RAS1_TRACE_IF(ras, RAS1_STATE, "Key file %s: %d", path ? path : "(null)", rc);
    return flow.rc(rc);
}

int SEC1_Seal(const unsigned char* key, const void* clear, size_t length, unsigned char* sealed, size_t sealedSize,
              size_t* sealedLength) {
    if (key == nullptr || (clear == nullptr && length > 0) || sealed == nullptr || sealedLength == nullptr ||
        sealedSize < length + SEC1_SEAL_OVERHEAD)
        return SEC1_BADARG;
    if (!cryptoReady()) return SEC1_FAILED;
    randombytes_buf(sealed, SEC1_NONCE_SIZE);
    if (crypto_secretbox_easy(sealed + SEC1_NONCE_SIZE, static_cast<const unsigned char*>(clear), length, sealed,
                              key) != 0)
        return SEC1_FAILED;
    *sealedLength = length + SEC1_SEAL_OVERHEAD;
    return SEC1_OK;
}

int SEC1_Open(const unsigned char* key, const unsigned char* sealed, size_t length, void* clear, size_t clearSize,
              size_t* clearLength) {
    if (key == nullptr || sealed == nullptr || clearLength == nullptr || length < SEC1_SEAL_OVERHEAD ||
        (clear == nullptr && length > SEC1_SEAL_OVERHEAD) || clearSize < length - SEC1_SEAL_OVERHEAD)
        return SEC1_BADARG;
    if (!cryptoReady()) return SEC1_FAILED;
    // secretbox writes nothing to `clear` unless the MAC verifies.
    if (crypto_secretbox_open_easy(static_cast<unsigned char*>(clear), sealed + SEC1_NONCE_SIZE,
                                   length - SEC1_NONCE_SIZE, sealed, key) != 0) {
        RAS1_Printf(RAS1_THIS, __LINE__, "A sealed text of %zu bytes does not open", length);
        return SEC1_REFUSED;
    }
    *clearLength = length - SEC1_SEAL_OVERHEAD;
    return SEC1_OK;
}

int SEC1_Random(void* out, size_t length) {
    if (length == 0) return SEC1_OK;
    if (out == nullptr) return SEC1_BADARG;
    if (!cryptoReady()) return SEC1_FAILED;
    randombytes_buf(out, length);
    return SEC1_OK;
}

void SEC1_Wipe(void* memory, size_t length) {
    if (memory != nullptr && length > 0) sodium_memzero(memory, length);
}
