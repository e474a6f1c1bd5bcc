/*
 * Fills the caller's buffer from the kernel's getrandom, throwing if the call fails for any reason
 * but an interrupting signal.
 */
#include "base/ScRNG.h"

#include "base/Exceptions.h"
#include "base/SecureMemory.h"

#include <cerrno>
#include <sys/random.h>

namespace halvik {

void GetSystemRandomBytes(std::span<uint8_t> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got = getrandom(buffer.data() + done, buffer.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Exception("The operating system random generator failed");
        }
        // A call may deliver fewer bytes than asked, so the next pass continues after them.
        done += static_cast<size_t>(got);
    }
}

}  // namespace halvik
