#pragma once

#include <cstdint>
#include <memory>

#include "odbc/ODBC_Base.h"

namespace halvik {

class TODBCConnection;
class TODBCStatement;

// Who made a descriptor and what it describes.
enum class TODBCDescriptorType : uint8_t { dtCustom, dtARD, dtAPD, dtIRD, dtIPD };

// A descriptor handle: one of a statement's four automatic descriptors or one the
// application allocated. Owned by the connection (automatic ones are freed with their
// statement). Threads: no lock of its own.
class TODBCDescriptors : public TODBCObject {
public:
    static constexpr THandleKind HandleKind = THandleKind::hkDescriptor;

    TODBCDescriptors(std::shared_ptr<TODBCConnection> owner, TODBCDescriptorType type);
    ~TODBCDescriptors() override;

    TODBCDescriptorType DescType() const noexcept { return FDescType; }
    // SQL_DESC_ALLOC_TYPE: SQL_DESC_ALLOC_USER for the application's, else SQL_DESC_ALLOC_AUTO.
    int16_t AllocType() const noexcept { return FAllocType; }
    bool IsAutomatic() const noexcept { return FDescType != TODBCDescriptorType::dtCustom; }

    // The statement an IRD or IPD belongs to; null otherwise. Not owned.
    TODBCStatement* Statement() const noexcept { return FStatement; }
    void SetStatement(TODBCStatement* statement) noexcept { FStatement = statement; }

private:
    const TODBCDescriptorType FDescType;
    const int16_t FAllocType;
    TODBCStatement* FStatement = nullptr;
};

}  // namespace halvik
