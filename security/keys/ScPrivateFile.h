#pragma once

// Writing files that hold secrets (private keys now; key stores later): created with
// mode 0600 from the start, written to a temporary file in the target's folder, flushed
// to disk, then renamed over the target, so that no reader ever sees a partial file and no
// other user can read it, whatever the umask.

#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>

namespace halvik {

// Replaces fileName with bytes atomically. mode is the permission of the new file
// (0600 for secrets). Raises EScError (seInternalError with the system's reason) when the
// folder cannot be written; the target is then unchanged and no temporary file is left.
void WritePrivateFile(const std::string& fileName, std::span<const uint8_t> bytes, mode_t mode = 0600);

}  // namespace halvik
