// A stand-in for the installer library, loaded by the tests that switch libraries while
// other threads read through them: unlike libodbcinst it keeps no caches, so unloading it
// really unmaps it, and a reader left calling into it would crash.

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

struct TEntry {
    std::string_view Name;
    std::string_view Value;
};

// The one data source it knows, "Demo".
constexpr TEntry DemoEntries[] = {{"Server", "127.0.0.1"}, {"UID", "sa"}};

int Copy(std::string_view value, char* buffer, int bufferSize) {
    if (buffer == nullptr || bufferSize <= 0) {
        return 0;
    }
    const size_t length = std::min(value.size(), static_cast<size_t>(bufferSize - 1));
    std::memcpy(buffer, value.data(), length);
    buffer[length] = '\0';
    return static_cast<int>(length);
}

// Spends a little time inside the library, so that a switch can land while a read runs.
void Linger() {
    volatile unsigned sink = 0;
    for (unsigned i = 0; i < 2000; ++i) {
        sink = sink + i;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int SQLGetPrivateProfileString(const char* section,
                                                                                 const char* entry,
                                                                                 const char* defaultValue,
                                                                                 char* buffer, int bufferSize,
                                                                                 const char* fileName) {
    Linger();
    if (section == nullptr || std::string_view(section) != "Demo") {
        return Copy(defaultValue ? defaultValue : "", buffer, bufferSize);
    }
    if (entry == nullptr) {
        // The entry names, each ended by a zero byte, as the real library lists them.
        constexpr char names[] = "Server\0UID\0";
        const int length = std::min(static_cast<int>(sizeof(names)), bufferSize);
        std::memcpy(buffer, names, static_cast<size_t>(length));
        return length;
    }
    for (const TEntry& known : DemoEntries) {
        if (known.Name == entry) {
            return Copy(known.Value, buffer, bufferSize);
        }
    }
    return Copy(defaultValue ? defaultValue : "", buffer, bufferSize);
}
