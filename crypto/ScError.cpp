#include "crypto/ScError.h"

#include <typeinfo>

namespace halvik {

EScError::EScError(TScErrorCode errorCode)
    : Exception(std::string(ErrorMessage(errorCode))), FErrorCode(errorCode) {}

EScError::EScError(std::string message) : Exception(std::move(message)), FErrorCode(seInternalError) {}

EScError::EScError(std::string message, TScErrorCode errorCode)
    : Exception(std::move(message)), FErrorCode(errorCode) {}

EScError EScError::CreateFmt(std::string_view text, std::initializer_list<TScFormatArg> args,
                             TScErrorCode errorCode) {
    return EScError(FormatScMessage(text, args), errorCode);
}

std::exception_ptr CloneException(const std::exception_ptr& error) {
    if (!error) {
        return nullptr;
    }
    try {
        std::rethrow_exception(error);
    } catch (const EScError& e) {
        // Exactly an EScError: hand out an independent copy. A subclass keeps its own
        // class (and its extra fields) by sharing the immutable original.
        if (typeid(e) == typeid(EScError)) {
            return std::make_exception_ptr(e.Clone());
        }
        return error;
    } catch (...) {
        return error;
    }
}

}  // namespace halvik
