#include "odbc/ODBC_Descriptors.h"

#include <sql.h>

#include "odbc/ODBC_Common.h"

namespace halvik {

TODBCDescriptors::TODBCDescriptors(std::shared_ptr<TODBCConnection> owner, TODBCDescriptorType type)
    : TODBCObject(THandleKind::hkDescriptor, std::move(owner)),
      FDescType(type),
      FAllocType(type == TODBCDescriptorType::dtCustom ? SQL_DESC_ALLOC_USER : SQL_DESC_ALLOC_AUTO) {}

TODBCDescriptors::~TODBCDescriptors() = default;

}  // namespace halvik
