#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace halvik {

// Overwrites the bytes with zeros in a way the optimiser cannot drop, even when the
// memory is freed right after. Use it on keys, key schedules, pads and plaintext copies.
void SecureWipe(std::span<uint8_t> bytes) noexcept;

// Raw-memory form of SecureWipe for objects that are not byte arrays (key schedules
// held as word arrays, for example). Does nothing for a null pointer.
void SecureWipe(void* data, size_t lengthInBytes) noexcept;

// True when both spans have the same length and the same contents. The time taken
// depends only on the lengths, never on where the contents differ, so MACs, tags and
// verifiers can be compared with it without leaking how many leading bytes matched.
bool ConstantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

// Allocator that wipes every block before giving it back to the heap. Containers that
// use it never leave a copy of their secret contents behind when they grow or die.
template <typename T>
class TSecureAllocator {
public:
    using value_type = T;

    TSecureAllocator() noexcept = default;
    template <typename U>
    TSecureAllocator(const TSecureAllocator<U>&) noexcept {}

    T* allocate(size_t count) { return std::allocator<T>{}.allocate(count); }

    void deallocate(T* data, size_t count) noexcept {
        SecureWipe(data, count * sizeof(T));
        std::allocator<T>{}.deallocate(data, count);
    }

    template <typename U>
    bool operator==(const TSecureAllocator<U>&) const noexcept {
        return true;
    }
};

// Byte buffer for keys, passwords, pre-master secrets and key schedules: an ordinary
// std::vector whose storage is wiped when it is released (growth included).
// Note that clear() or resize() to a smaller size does not wipe the tail by itself;
// call SecureWipe first when the buffer stays alive.
using TSecureBytes = std::vector<uint8_t, TSecureAllocator<uint8_t>>;

// Word vector with the same guarantee, for key schedules and big-integer limbs.
template <typename T>
using TSecureVector = std::vector<T, TSecureAllocator<T>>;

// A password kept as text: an ordinary std::string to read, whose characters (the string's
// own short-text buffer included) are wiped before a new value replaces them, when it is moved
// from, and when it dies. Growing it by appending could leave an unwiped copy behind: give it a
// whole value at once.
class TSecretString : public std::string {
public:
    TSecretString() = default;
    TSecretString(const std::string& text) : std::string(text) {}
    TSecretString(std::string&& text) noexcept : std::string(std::move(text)) { SecureWipe(text.data(), text.capacity()); }
    TSecretString(const char* text) : std::string(text) {}
    TSecretString(const TSecretString& other) : std::string(other) {}
    TSecretString(TSecretString&& other) noexcept : std::string(std::move(other)) { other.Wipe(); }
    ~TSecretString() { Wipe(); }

    TSecretString& operator=(const TSecretString& other) {
        if (this != &other) {
            Wipe();
            assign(other);
        }
        return *this;
    }
    TSecretString& operator=(TSecretString&& other) noexcept {
        if (this != &other) {
            Wipe();
            std::string::operator=(std::move(other));
            other.Wipe();
        }
        return *this;
    }
    TSecretString& operator=(const std::string& text) {
        Wipe();
        assign(text);
        return *this;
    }
    TSecretString& operator=(const char* text) {
        Wipe();
        assign(text);
        return *this;
    }

    // Zeroes every character the string holds room for, then empties it.
    void Wipe() noexcept {
        SecureWipe(data(), capacity());
        clear();
    }
};

// Copies bytes into a fresh self-wiping buffer.
TSecureBytes MakeSecureBytes(std::span<const uint8_t> bytes);

}  // namespace halvik
