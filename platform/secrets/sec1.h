// sec1: secrets of the platform. A secret key kept in a file of its own,
// sealing a short text under it, and wiping memory that held a secret.
//
// Sealing is authenticated secret-key encryption (XSalsa20-Poly1305, libsodium's
// secretbox): a sealed text is SEC1_NONCE_SIZE bytes of fresh random nonce,
// then the MAC and the encrypted bytes, SEC1_SEAL_OVERHEAD bytes longer than
// the clear text in all. Sealing the same text twice never gives the same
// bytes; a sealed text altered in any bit, or opened under another key, does
// not open.
//
// Key files hold exactly SEC1_KEY_SIZE random bytes and are made with mode
// 0600. A key file that group or others may access is refused: whoever can
// read it can open every text sealed under it.
//
// Results: 0 success; 2 bad argument (null pointer, a buffer too small);
// 5 the key file does not exist (and was not to be made); 6 refused (the key
// file is open to others or not a key, the sealed text does not open); 8 the
// file system or the crypto library failed. Refusals and failures are traced
// under the error class.
//
// Thread safety: every call may be made from any thread.
#pragma once

#include <cstddef>

enum : int {
    SEC1_OK = 0,
    SEC1_BADARG = 2,
    SEC1_NOTFOUND = 5,
    SEC1_REFUSED = 6,
    SEC1_FAILED = 8,
};

enum : size_t {
    SEC1_KEY_SIZE = 32,        // bytes of a secret key
    SEC1_NONCE_SIZE = 24,      // bytes of nonce at the start of a sealed text
    SEC1_SEAL_OVERHEAD = 40,   // nonce and MAC: sealed length = clear length + 40
};

// Reads the key in the file at `path` into `key` (SEC1_KEY_SIZE bytes of the
// caller's). When the file does not exist and `create` is non-zero, a new
// random key is made and written to a new file of mode 0600 first (an
// existing file is never replaced). 0, 2, 5 (missing, `create` zero), 6, 8.
// On any failure `key` is wiped.
[[nodiscard]] int SEC1_LoadKey(const char* path, int create, unsigned char* key);

// Seals `length` bytes of `clear` under `key` into `sealed`, a caller buffer
// of `sealedSize` bytes that must hold length + SEC1_SEAL_OVERHEAD bytes.
// *sealedLength receives the length written. 0, 2, 8.
[[nodiscard]] int SEC1_Seal(const unsigned char* key, const void* clear, size_t length, unsigned char* sealed,
                            size_t sealedSize, size_t* sealedLength);

// Opens `length` bytes of `sealed` under `key` into `clear`, a caller buffer
// of `clearSize` bytes that must hold length - SEC1_SEAL_OVERHEAD bytes.
// *clearLength receives the length written. 0; 2 (also for a sealed text
// shorter than SEC1_SEAL_OVERHEAD); 6 the text does not open (nothing of it
// is left in `clear`); 8.
[[nodiscard]] int SEC1_Open(const unsigned char* key, const unsigned char* sealed, size_t length, void* clear,
                            size_t clearSize, size_t* clearLength);

// Fills `length` bytes at `out` with random bytes from the system's secure
// source (for tokens, keys and nonces). 0, 2 (null `out` with a length), 8.
[[nodiscard]] int SEC1_Random(void* out, size_t length);

// Overwrites `length` bytes at `memory` with zeros in a way the compiler
// does not drop as a dead store. Null or 0 does nothing.
void SEC1_Wipe(void* memory, size_t length);
