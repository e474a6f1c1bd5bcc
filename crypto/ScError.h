#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "base/Exceptions.h"
#include "crypto/ScConsts.h"

namespace halvik {

// Error of the secure-communication stack (TLS, SSH, keys, certificates, key storages,
// CMS, big integers, algorithm tables). Carries a TScErrorCode so that handlers can
// test the code instead of parsing text. Other modules derive their own errors from it
// (the TLS alert error, for one) and inherit the code.
class EScError : public Exception {
public:
    // Message is the fixed text of the code, placeholders left as written.
    explicit EScError(TScErrorCode errorCode);

    // Message is the given text; the code is seInternalError.
    explicit EScError(std::string message);

    // Message is the given (already formatted) text with the given code.
    EScError(std::string message, TScErrorCode errorCode);

    // Message is text with its placeholders filled from args; the code is errorCode.
    static EScError CreateFmt(std::string_view text, std::initializer_list<TScFormatArg> args,
                              TScErrorCode errorCode);

    TScErrorCode ErrorCode() const noexcept { return FErrorCode; }

    // A fresh EScError with the same message and code.
    EScError Clone() const { return EScError(Message(), FErrorCode); }

private:
    TScErrorCode FErrorCode;
};

// Makes an exception caught on one thread raisable on another, e.g. by a reader thread
// for the thread that waits for its result. The result rethrows an exception of the
// same class with the same message and the same code (an EScError subclass stays that
// subclass, an ECRError keeps its code: a failed connect stays a failed connect).
// Returns an empty pointer for an empty pointer. Our exception objects are never
// changed after they are thrown, so the clone may share the caught object.
std::exception_ptr CloneException(const std::exception_ptr& error);

}  // namespace halvik
