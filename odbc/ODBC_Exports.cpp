// Exports of the handle, diagnostic, environment and connection functions. Each one is
// argument unpacking plus one call inside the frame; an export never calls another export.

#include "odbc/ODBC_Exports.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Descriptors.h"
#include "odbc/ODBC_StringArgs.h"

using namespace halvik;

namespace {

// The handle kind behind an ODBC handle type; empty for a type outside 1 to 4.
std::optional<THandleKind> KindOfHandleType(SQLSMALLINT handleType) noexcept {
    // The handle types are the consecutive numbers 1 (environment) to 4 (descriptor), so two
    // comparisons cover the range. The cast carries the number over unchanged, which works only
    // while THandleKind uses the same values.
    if (handleType < SQL_HANDLE_ENV || handleType > SQL_HANDLE_DESC) {
        return std::nullopt;
    }
    return static_cast<THandleKind>(handleType);
}

// The diagnostic functions' common frame: resolves the handle of the given type and runs
// body on its object; they post no diagnostics of their own, so a failure is just a code.
template <class F>
SQLRETURN WithDiagObject(SQLSMALLINT handleType, SQLHANDLE handle, F&& body) {
    // An unknown handle type is an argument error and gives SQL_ERROR; SQL_INVALID_HANDLE is kept
    // for a known type whose handle the registry does not find.
    const std::optional<THandleKind> kind = KindOfHandleType(handleType);
    if (!kind) {
        return SQL_ERROR;
    }
    // The shared_ptr keeps the object alive until body returns, even if another thread frees the
    // handle meanwhile. Unlike RunInFrame, nothing here clears the diagnostics: they are what the
    // caller has come to read, and clearing them would empty the list before the first record is
    // fetched.
    const std::shared_ptr<TODBCObject> object = THandleRegistry::Find(handle, *kind);
    if (!object) {
        return SQL_INVALID_HANDLE;
    }
    // An exception must not cross the C interface. It is not posted either, since a new record
    // would change the list being read.
    try {
        return body(*object);
    } catch (...) {
        return SQL_ERROR;
    }
}

// The code the diagnostic functions return after writing a string value.
SQLRETURN DiagStringResult(TSQLState state) noexcept {
    // Truncation is told by the return code alone; 01004 is not posted, so reading a long message
    // into a short buffer leaves the list as it was.
    switch (state) {
        case TSQLState::ssSuccess:
            return SQL_SUCCESS;
        case TSQLState::ss01004:
            return SQL_SUCCESS_WITH_INFO;
        default:
            return SQL_ERROR;
    }
}

// Writes a string field for the diagnostic functions. StringArgOut gives the length as an
// SQLINTEGER while these functions hand back an SQLSMALLINT, hence the local variable and
// StoreLength. The length is stored whatever the state, so a caller whose buffer was too short
// still learns it and can call again.
SQLRETURN WriteDiagString(std::string_view value, SQLPOINTER target, SQLSMALLINT bufferLength,
                          SQLSMALLINT* stringLength) {
    SQLINTEGER fullLength = 0;
    const TSQLState state = StringArgOut(value, target, bufferLength, fullLength);
    StoreLength(stringLength, fullLength);
    return DiagStringResult(state);
}

// Copies a fixed-size field to the application's buffer; a null target is skipped and still counts
// as success. Exactly sizeof(T) bytes are written and no buffer length is checked, so callers must
// cast to the type ODBC defines for the field: an SQLLEN is 8 bytes on a 64-bit platform, and
// would overrun an SQLINTEGER variable of 4. The memcpy also puts no alignment demand on target.
template <class T>
SQLRETURN WriteDiagValue(SQLPOINTER target, T value) noexcept {
    if (target != nullptr) {
        std::memcpy(target, &value, sizeof(value));
    }
    return SQL_SUCCESS;
}

constexpr std::string_view DiagOrigin = "ODBC 3.0";

// The connection a handle is or belongs to; null for an environment.
const TODBCConnection* ConnectionOf(const TODBCObject& object) noexcept {
    // The walk starts at the object itself, so a connection is its own answer at the first step,
    // while a statement is followed up through its owners. The kind is compared before the
    // static_cast, which has no run-time check of its own.
    for (const TODBCObject* current = &object; current != nullptr; current = current->Owner()) {
        if (current->Kind() == THandleKind::hkConnection) {
            return static_cast<const TODBCConnection*>(current);
        }
    }
    return nullptr;
}

// Answers the fields that belong to the whole diagnostic list rather than to one record. All but
// SQL_DIAG_NUMBER exist for statements only; on another kind of handle they give SQL_ERROR and
// write nothing.
SQLRETURN GetDiagHeaderField(TODBCObject& object, SQLSMALLINT identifier, SQLPOINTER info,
                             SQLSMALLINT bufferLength, SQLSMALLINT* stringLength) {
    // Null for anything but a statement, so the cases below test this pointer instead of repeating
    // the kind check.
    const auto* statement =
        object.Kind() == THandleKind::hkStatement ? static_cast<TODBCStatement*>(&object) : nullptr;
    switch (identifier) {
        case SQL_DIAG_NUMBER:
            return WriteDiagValue(info, static_cast<SQLINTEGER>(object.ErrorCount()));
        case SQL_DIAG_ROW_COUNT:
            return statement ? WriteDiagValue(info, static_cast<SQLLEN>(statement->RowsAffected()))
                             : SQL_ERROR;
        // No statement is classified: the empty name here and the code 0 below,
        // SQL_DIAG_UNKNOWN_STATEMENT, belong together and should change together.
        case SQL_DIAG_DYNAMIC_FUNCTION:
            return statement ? WriteDiagString({}, info, bufferLength, stringLength) : SQL_ERROR;
        case SQL_DIAG_DYNAMIC_FUNCTION_CODE:
            return statement ? WriteDiagValue(info, SQLINTEGER{0}) : SQL_ERROR;
        case SQL_DIAG_CURSOR_ROW_COUNT:
            return statement ? WriteDiagValue(info, static_cast<SQLLEN>(statement->CursorRowCount()))
                             : SQL_ERROR;
        default:  // SQL_DIAG_RETURNCODE: the driver manager keeps that one
            return SQL_ERROR;
    }
}

// Decides which of the two field functions SQLGetDiagField calls, so a case added to
// GetDiagHeaderField must be listed here too, or it is never reached. SQL_DIAG_RETURNCODE is
// listed although it has no case there, so that it ends in that switch's default and not in a
// record lookup.
bool IsDiagHeaderField(SQLSMALLINT identifier) {
    return identifier == SQL_DIAG_RETURNCODE || identifier == SQL_DIAG_NUMBER ||
           identifier == SQL_DIAG_ROW_COUNT || identifier == SQL_DIAG_DYNAMIC_FUNCTION ||
           identifier == SQL_DIAG_DYNAMIC_FUNCTION_CODE || identifier == SQL_DIAG_CURSOR_ROW_COUNT;
}

// Answers the fields of one record. The checks run in order: record number, record, identifier. An
// unknown identifier therefore gives SQL_ERROR on an existing record but SQL_NO_DATA past the end
// of the list.
SQLRETURN GetDiagRecordField(TODBCObject& object, SQLSMALLINT recNumber, SQLSMALLINT identifier,
                             SQLPOINTER info, SQLSMALLINT bufferLength, SQLSMALLINT* stringLength) {
    // Records count from 1; number 0 stands for the header, whose fields have been handled before
    // this function is called.
    if (recNumber < 1) {
        return SQL_ERROR;
    }
    // A local copy of the record, so the views of its message passed on below stay valid until
    // they are written.
    const std::optional<TODBCError> record = object.GetErrorRecord(recNumber);
    if (!record) {
        return SQL_NO_DATA;
    }
    switch (identifier) {
        case SQL_DIAG_SQLSTATE:
            // The record holds only the TSQLState; its text is chosen at the time of reading, by
            // the ODBC version of the handle.
            return WriteDiagString(GetSQLStateText(record->State, object.GetDiagOdbcVersion()), info,
                                   bufferLength, stringLength);
        case SQL_DIAG_NATIVE:
            return WriteDiagValue(info, SQLINTEGER{record->NativeError});
        case SQL_DIAG_MESSAGE_TEXT:
            return WriteDiagString(record->Message, info, bufferLength, stringLength);
        case SQL_DIAG_CLASS_ORIGIN:
        case SQL_DIAG_SUBCLASS_ORIGIN:
            return WriteDiagString(DiagOrigin, info, bufferLength, stringLength);
        case SQL_DIAG_CONNECTION_NAME:
        case SQL_DIAG_SERVER_NAME: {
            // The server, and the data source as SQLGetInfo names it, of the connection the
            // handle belongs to; empty for an environment.
            const TODBCConnection* connection = ConnectionOf(object);
            // Declared outside the if because WriteDiagString takes a view, and the string behind
            // it must live until that call returns.
            std::string name;
            if (connection != nullptr) {
                name = identifier == SQL_DIAG_CONNECTION_NAME
                           ? connection->GetServerName()
                           : connection->GetInfoString(SQL_DATA_SOURCE_NAME).value_or(std::string());
            }
            return WriteDiagString(name, info, bufferLength, stringLength);
        }
        case SQL_DIAG_ROW_NUMBER:
            // The row number is an SQLLEN and the column number an SQLINTEGER; the two casts are
            // not interchangeable, as WriteDiagValue writes the full width of each.
            return WriteDiagValue(info, static_cast<SQLLEN>(record->Row));
        case SQL_DIAG_COLUMN_NUMBER:
            return WriteDiagValue(info, static_cast<SQLINTEGER>(record->Column));
        default:
            return SQL_ERROR;
    }
}

// There is no parent handle to post on, so this runs outside RunInFrame and every failure is a
// bare SQL_ERROR. The first call also runs the library start; if that throws, std::call_once does
// not count it as done and the next call tries again.
SQLRETURN AllocEnvironment(SQLHANDLE* output) noexcept {
    if (output == nullptr) {
        return SQL_ERROR;
    }
    try {
        *output = CreateEnvironment()->Handle();
        return SQL_SUCCESS;
    } catch (...) {
        return SQL_ERROR;
    }
}

// Frees a handle of class T. It does by hand what RunInFrame does for other calls: find the
// object, clear its old diagnostics, and stop exceptions at the C interface.
template <class T>
SQLRETURN FreeHandleOf(SQLHANDLE handle) noexcept {
    // This reference keeps the object alive through Free, which gets it by reference, and through
    // the posting of HY017 below.
    const std::shared_ptr<T> object = FindHandle<T>(handle);
    if (!object) {
        return SQL_INVALID_HANDLE;
    }
    object->ClearErrors();
    try {
        if constexpr (std::is_same_v<T, TODBCDescriptors>) {
            // A descriptor the driver made itself is not the application's to free. HY017 is
            // posted on the descriptor, which stays registered, so the application can read the
            // record through the same handle.
            if (object->IsAutomatic()) {
                object->PostError(TSQLState::ssHY017);
                return SQL_ERROR;
            }
        }
        // Lost a race with another thread freeing the same handle: it is gone now.
        return THandleRegistry::Free(*object) ? SQL_SUCCESS : SQL_INVALID_HANDLE;
    } catch (...) {
        return SQL_ERROR;
    }
}

}  // namespace

// Makes a handle below InputHandle. As no new object exists when something fails, errors are
// posted on the parent, and the application reads them there. For an environment InputHandle is
// ignored.
HALVIK_EXPORT SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle,
                                               SQLHANDLE* OutputHandle) {
    switch (HandleType) {
        case SQL_HANDLE_ENV:
            return AllocEnvironment(OutputHandle);
        case SQL_HANDLE_DBC:
            return RunInFrame<TODBCEnvironment>(
                InputHandle,
                [&](TODBCEnvironment& environment) {
                    // The body returns nothing, so the frame derives the code from the worst state
                    // posted: HY009 lies above 02000 and gives SQL_ERROR, while a branch that
                    // posts nothing gives SQL_SUCCESS.
                    if (OutputHandle == nullptr) {
                        environment.PostError(TSQLState::ssHY009);
                    } else if (environment.GetOdbcVersion() == 0) {
                        // Version 0 means the application has not declared its ODBC version yet.
                        // It must do so with SQLSetEnvAttr before the first connection is made,
                        // else the call is out of sequence.
                        environment.PostError(TSQLState::ssHY010);
                    } else {
                        *OutputHandle = environment.CreateConnection()->Handle();
                    }
                },
                AllocErrorMapping);
        case SQL_HANDLE_STMT:
        case SQL_HANDLE_DESC:
            return RunInFrame<TODBCConnection>(
                InputHandle,
                [&](TODBCConnection& connection) {
                    if (OutputHandle == nullptr) {
                        connection.PostError(TSQLState::ssHY009);
                    } else if (!connection.IsConnected()) {
                        // Statements and descriptors need an open connection, not just an
                        // allocated one: 08003 until a connect has succeeded.
                        connection.PostError(TSQLState::ss08003);
                    } else if (HandleType == SQL_HANDLE_STMT) {
                        *OutputHandle = connection.CreateStatement()->Handle();
                    } else {
                        *OutputHandle = connection.CreateDescriptors(TODBCDescriptorType::dtCustom)->Handle();
                    }
                },
                AllocErrorMapping);
        default:
            return SQL_ERROR;
    }
}

// The type selects the class under which the handle is looked up, so it must match the one the
// handle was allocated with.
HALVIK_EXPORT SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT HandleType, SQLHANDLE Handle) {
    switch (HandleType) {
        case SQL_HANDLE_ENV:
            return FreeHandleOf<TODBCEnvironment>(Handle);
        case SQL_HANDLE_DBC:
            return FreeHandleOf<TODBCConnection>(Handle);
        case SQL_HANDLE_STMT:
            return FreeHandleOf<TODBCStatement>(Handle);
        case SQL_HANDLE_DESC:
            return FreeHandleOf<TODBCDescriptors>(Handle);
        default:
            return SQL_ERROR;
    }
}

HALVIK_EXPORT SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT RecNumber,
                                              SQLCHAR* Sqlstate, SQLINTEGER* NativeError,
                                              SQLCHAR* MessageText, SQLSMALLINT BufferLength,
                                              SQLSMALLINT* TextLength) {
    // The return type is spelled out because SQL_NO_DATA is a plain int constant while
    // WriteDiagString returns SQLRETURN, and the compiler could not deduce one type from both.
    return WithDiagObject(HandleType, Handle, [&](TODBCObject& object) -> SQLRETURN {
        const std::optional<TODBCError> record = object.GetErrorRecord(RecNumber);
        if (!record) {
            return SQL_NO_DATA;
        }
        if (Sqlstate != nullptr) {
            const std::string_view state = GetSQLStateText(record->State, object.GetDiagOdbcVersion());
            // Writes the code and its terminator without a length check, as ODBC gives this buffer
            // no length argument: for a five-character SQLSTATE the application must provide 6
            // bytes.
            std::memcpy(Sqlstate, state.data(), state.size());
            Sqlstate[state.size()] = '\0';
        }
        if (NativeError != nullptr) {
            *NativeError = record->NativeError;
        }
        // Only the message can be truncated, so it alone decides the return code. With
        // SQL_SUCCESS_WITH_INFO the state and native error above have been written in full.
        return WriteDiagString(record->Message, MessageText, BufferLength, TextLength);
    });
}

HALVIK_EXPORT SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT HandleType, SQLHANDLE Handle,
                                                SQLSMALLINT RecNumber, SQLSMALLINT DiagIdentifier,
                                                SQLPOINTER DiagInfo, SQLSMALLINT BufferLength,
                                                SQLSMALLINT* StringLength) {
    return WithDiagObject(HandleType, Handle, [&](TODBCObject& object) {
        // Header fields are tested first, and RecNumber plays no part in them.
        if (IsDiagHeaderField(DiagIdentifier)) {
            return GetDiagHeaderField(object, DiagIdentifier, DiagInfo, BufferLength, StringLength);
        }
        return GetDiagRecordField(object, RecNumber, DiagIdentifier, DiagInfo, BufferLength, StringLength);
    });
}

HALVIK_EXPORT SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute,
                                              SQLPOINTER Value, SQLINTEGER StringLength) {
    return RunInFrame<TODBCEnvironment>(EnvironmentHandle, [&](TODBCEnvironment& environment) {
        // StringLength is not used. For an integer attribute Value is no address but carries the
        // number itself.
        environment.SetAttribute(Attribute, Value);
    });
}

HALVIK_EXPORT SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute,
                                              SQLPOINTER Value, SQLINTEGER BufferLength,
                                              SQLINTEGER* StringLength) {
    return RunInFrame<TODBCEnvironment>(EnvironmentHandle, [&](TODBCEnvironment& environment) {
        environment.GetAttribute(Attribute, Value);
    });
}

HALVIK_EXPORT SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC ConnectionHandle, SQLINTEGER Attribute,
                                                  SQLPOINTER Value, SQLINTEGER StringLength) {
    return RunInFrame<TODBCConnection>(ConnectionHandle, [&](TODBCConnection& connection) {
        // The result of SetAttribute is handed to the frame: when a body returns a code, the frame
        // passes it on as it is and does not look at the posted states.
        return connection.SetAttribute(Attribute, Value, StringLength);
    });
}

HALVIK_EXPORT SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC ConnectionHandle, SQLINTEGER Attribute,
                                                  SQLPOINTER Value, SQLINTEGER BufferLength,
                                                  SQLINTEGER* StringLength) {
    return RunInFrame<TODBCConnection>(ConnectionHandle, [&](TODBCConnection& connection) {
        connection.GetAttribute(Attribute, Value, BufferLength, StringLength);
    });
}

HALVIK_EXPORT SQLRETURN SQL_API SQLConnect(SQLHDBC ConnectionHandle, SQLCHAR* ServerName,
                                           SQLSMALLINT NameLength1, SQLCHAR* UserName,
                                           SQLSMALLINT NameLength2, SQLCHAR* Authentication,
                                           SQLSMALLINT NameLength3) {
    // With this mapping a server error during the connect is posted as 08001, and so is a lost
    // link, which in most other calls would be 08S01.
    return RunInFrame<TODBCConnection>(
        ConnectionHandle,
        [&](TODBCConnection& connection) {
            connection.ConnectWithDSN(ServerName, NameLength1, UserName, NameLength2, Authentication,
                                      NameLength3);
        },
        ConnectErrorMapping);
}

HALVIK_EXPORT SQLRETURN SQL_API SQLDriverConnect(SQLHDBC hdbc, SQLHWND hwnd, SQLCHAR* szConnStrIn,
                                                 SQLSMALLINT cbConnStrIn, SQLCHAR* szConnStrOut,
                                                 SQLSMALLINT cbConnStrOutMax, SQLSMALLINT* pcbConnStrOut,
                                                 SQLUSMALLINT fDriverCompletion) {
    // No dialog: the window and the completion mode are not used.
    return RunInFrame<TODBCConnection>(
        hdbc,
        [&](TODBCConnection& connection) {
            connection.DriverConnect(szConnStrIn, cbConnStrIn, szConnStrOut, cbConnStrOutMax, pcbConnStrOut);
        },
        ConnectErrorMapping);
}

HALVIK_EXPORT SQLRETURN SQL_API SQLDisconnect(SQLHDBC ConnectionHandle) {
    return RunInFrame<TODBCConnection>(ConnectionHandle,
                                       [](TODBCConnection& connection) { connection.DisconnectAll(); });
}

HALVIK_EXPORT SQLRETURN SQL_API SQLEndTran(SQLSMALLINT HandleType, SQLHANDLE Handle,
                                           SQLSMALLINT CompletionType) {
    switch (HandleType) {
        case SQL_HANDLE_ENV:
            // Each connection in the order it was made; the first failure stops the rest.
            return RunInFrame<TODBCEnvironment>(
                Handle,
                [&](TODBCEnvironment& environment) {
                    // Children are fetched by index until none is left, so an environment without
                    // connections succeeds at once. An exception leaves the loop: if the second of
                    // three connections throws, the first has already ended its transaction, the
                    // third is not touched, and the error is posted on the environment, as 25S01
                    // or, for a lost link, 08S01.
                    for (size_t i = 0;; ++i) {
                        const std::shared_ptr<TODBCObject> child = environment.GetChild(i);
                        if (!child) {
                            break;
                        }
                        // The cast relies on an environment having only connections as children.
                        // The shared_ptr holds the connection while its transaction ends.
                        if (static_cast<TODBCConnection&>(*child).EndTransaction(CompletionType)) {
                            // A warning does not stop the loop. It is posted on the environment,
                            // the handle the application passed and will query, and turns the
                            // result into SQL_SUCCESS_WITH_INFO.
                            environment.PostError(TSQLState::ss01000, SServerEndedTransaction);
                        }
                    }
                },
                EndTranErrorMapping);
        case SQL_HANDLE_DBC:
            return RunInFrame<TODBCConnection>(
                Handle,
                [&](TODBCConnection& connection) {
                    if (connection.EndTransaction(CompletionType)) {
                        connection.PostError(TSQLState::ss01000, SServerEndedTransaction);
                    }
                },
                EndTranErrorMapping);
        default:
            // A statement or descriptor handle names no transaction.
            return SQL_ERROR;
    }
}

HALVIK_EXPORT SQLRETURN SQL_API SQLGetInfo(SQLHDBC ConnectionHandle, SQLUSMALLINT InfoType,
                                           SQLPOINTER InfoValue, SQLSMALLINT BufferLength,
                                           SQLSMALLINT* StringLength) {
    return RunInFrame<TODBCConnection>(ConnectionHandle, [&](TODBCConnection& connection) {
        connection.GetInfo(InfoType, InfoValue, BufferLength, StringLength);
    });
}

HALVIK_EXPORT SQLRETURN SQL_API SQLGetFunctions(SQLHDBC ConnectionHandle, SQLUSMALLINT FunctionId,
                                                SQLUSMALLINT* Supported) {
    return RunInFrame<TODBCConnection>(ConnectionHandle, [&](TODBCConnection& connection) {
        connection.GetFunctions(FunctionId, Supported);
    });
}

HALVIK_EXPORT SQLRETURN SQL_API SQLNativeSql(SQLHDBC hdbc, SQLCHAR* szSqlStrIn, SQLINTEGER cbSqlStrIn,
                                             SQLCHAR* szSqlStr, SQLINTEGER cbSqlStrMax,
                                             SQLINTEGER* pcbSqlStr) {
    return RunInFrame<TODBCConnection>(hdbc, [&](TODBCConnection& connection) {
        // A warning posted in the body, such as 01004, comes back as SQL_SUCCESS_WITH_INFO, and an
        // error state as SQL_ERROR.
        connection.NativeSql(szSqlStrIn, cbSqlStrIn, szSqlStr, cbSqlStrMax, pcbSqlStr);
    });
}

// The driver offers no data-source set-up of its own.
HALVIK_EXPORT int ConfigDSN(void* hwndParent, unsigned short fRequest, const char* lpszDriver,
                            const char* lpszAttributes) {
    // The result is a BOOL, not an SQLRETURN: here 0 means failure, where SQL_SUCCESS would be 0
    // too.
    return 0;
}
