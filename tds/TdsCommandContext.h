#pragma once

// The per-command half of the TDS engine. Each command owns one context bound to the
// connection's protocol object (the protocol owns one more for its login). The context
// builds requests in its write stream, reads the response through its read stream, runs the
// token loop that feeds the version-specific token dispatch (ProcessToken), and keeps the
// state of the current result: column descriptions, row flags, counts, the return status and
// the server messages collected for the command. It also sends the cancel.
//
// Threads: the command's thread uses it; FetchRow holds FLock while it reads a row and the
// tokens after it, so two threads fetching one result are serialised. Packets may arrive
// through the background reader while tokens are decoded; the read stream synchronises that.
// Lock order: FLock, then the reader's lock, then the read stream's page lock.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tds/TdsConsts.h"
#include "tds/TdsNet.h"
#include "tds/TdsProtocol.h"

namespace halvik {

// Token codes the common handling of this module reads.
namespace tdstoken {
constexpr uint8_t Done = 0xFD;
constexpr uint8_t DoneProc = 0xFE;
constexpr uint8_t DoneInProc = 0xFF;
constexpr uint8_t Row = 0xD1;
}  // namespace tdstoken

// DONE status bits.
namespace tdsdone {
constexpr uint16_t More = 0x0001;
constexpr uint16_t Error = 0x0002;
constexpr uint16_t InTransaction = 0x0004;  // a transaction is in progress (TDS 5.0)
constexpr uint16_t Count = 0x0010;
constexpr uint16_t Attention = 0x0020;
}  // namespace tdsdone

// A column or parameter description of the current result.
struct TTDSFieldInfo {
    std::string Name;            // the label; for parameters the name without its prefix
    std::string BaseColumnName;  // from COLINFO when it differs from the label
    uint8_t TdsType = 0;         // sized variants already replaced by their fixed type
    int32_t Length = 0;
    int32_t Precision = 0;
    int32_t Scale = 0;
    int32_t UserType = 0;
    uint32_t Status = 0;       // column status (one byte in ROWFMT, four in ROWFMT2)
    uint32_t ParamStatus = 0;  // parameter status (PARAMFMT, PARAMFMT2)
    int32_t TableIndex = 0;    // 1-based into the table-name list; 0 none
    int32_t Index = 0;
    int32_t Ordinal = 0;
    std::string ClassName;
    bool IsHidden = false;
    bool IsKey = false;
    bool IsExpression = false;
    bool IsTimestamp = false;
    bool IsOrderBy = false;
    const TTdsTypeDatails* TypeDetails = nullptr;  // the row of the type as sent (its length kind)

    bool operator==(const TTDSFieldInfo&) const = default;
};
using TTDSFieldInfos = std::vector<TTDSFieldInfo>;

// A table the columns of a result come from, as the server names it: ROWFMT2 gives each
// column's database and owner beside the table, TABNAME the table alone. The parts stay apart
// (a name may hold a dot); empty where the server sent none.
struct TTDSTableName {
    std::string Catalog;
    std::string Schema;
    std::string Name;

    bool operator==(const TTDSTableName&) const = default;
};

// A received value: the null mark and the value's bytes as received.
struct TTDSCellValue {
    bool IsNull = true;
    std::vector<uint8_t> Value;
};
using TTDSCellValues = std::vector<TTDSCellValue>;

class TTDSCommandContext {
public:
    explicit TTDSCommandContext(TTDSProtocol* protocol);
    // Stops background reading into this context's stream before the stream goes away.
    virtual ~TTDSCommandContext();

    TTDSCommandContext(const TTDSCommandContext&) = delete;
    TTDSCommandContext& operator=(const TTDSCommandContext&) = delete;

    virtual void SetProtocol(TTDSProtocol* protocol);
    TTDSProtocol* Protocol() const { return FProtocol; }
    virtual uint8_t GetAttentionStatus() { return 0; }
    virtual bool IsResultSet() { return FHasRowFormat; }
    // Reads the token whose byte is in CurrentToken; sets `stop` to end the loop.
    virtual void ProcessToken(bool& stop) = 0;
    // Reads one value of `field` into `cell`.
    virtual void ReadParamValue(const TTDSFieldInfo& field, TTDSCellValue& cell, bool flag) = 0;

    // Packet layer of the context: a failing read marks the response complete. The two
    // reads run on the background reader thread too, so they are not virtual: the thread
    // must never call into a derived context that is being destroyed. FlushPacket sends the
    // write stream as one message, once the background reader has ended its turn on the
    // answer before, and marks this context's answer pending.
    virtual void FlushPacket(uint8_t packetType, uint8_t status);
    TTDSPacketHeaderInfo ReadHeader();
    void ReadBody(std::span<uint8_t> buffer, bool last);

    void InitCommand();
    void InitResult();
    // After a language request: reads the first packet, starts background reading for the
    // rest and runs the token loop to the first row or the end.
    void StartResponse();
    // After RPC and dynamic requests and at login: reads the whole response here, then runs
    // the token loop once.
    void ReadResponse();
    void ReadNext();
    void ProcessTokens();
    // Reads the pending row into `cells` and moves on; false when no row is pending.
    bool FetchRow(TTDSCellValues& cells, bool flag);
    // Reads the current result's remaining rows and drops them.
    void SkipRows();
    void ReadAllPackets();
    int32_t GetMaxCharSize() const { return 3; }
    // The call that leaves its answer hands this context to the connection's conversation (see
    // TTDSConversation): from now on nothing of the command is touched (its owner, its value
    // callbacks and parameter references are forgotten), no call stop applies, and rows and
    // messages are dropped. Reads nothing (the call returns at once).
    virtual void Detach();
    // On the conversation's thread: the read goes on where the call's read resumes, so that the
    // token loop meets the next token's first byte: back at the start of the token the call was
    // reading, or of the value of a row or parameters it was reading (the rest of the row or
    // parameters is read and dropped); after a stop inside a value of megabytes whose start
    // the stream gave back, past that value's end (TTDSReadMemoryStream::TakeStop). Raises when
    // a stop left the read inside a token of megabytes that is no value: nothing tells where
    // that token ends.
    void ResumeAtMark();
    // Raises when a stop left the read stream where the call stood (see
    // TTDSReadMemoryStream::NoteStop): a token loop or a drain there would take the middle of a
    // token for a token. One load; the token loop, the row reads and the drains call it first.
    void CheckInStep() const {
        if (FReadStream->Stopped()) [[unlikely]] {
            RaiseOutOfStep();
        }
    }
    bool Discarding() const noexcept { return FDiscarding; }

    // The common DONE handling of the token dispatch; hands the transaction bit to the
    // protocol (TTDSProtocol::NoteTransactionState).
    void ProcessDone(uint16_t status, uint16_t transactionState, int64_t count);
    // Reads an ERROR or INFO token after its 2-byte length: number, state, severity, message
    // text, server and procedure names (UTF-16) and the line, then hands it on as
    // AddServerMessage does.
    void ReadErrorToken();
    // A server message read by the token dispatch: severity above 10 is collected for the
    // messages event after the loop, anything else goes to the info event at once.
    void AddServerMessage(TTDSServerErrorContext message);

    bool ResponseComplete() const { return FResponseComplete.load(); }
    // The number of the answer to the context's last request (0: none yet). Numbers are
    // unique in the process: another number, another request.
    uint64_t AnswerNumber() const noexcept { return FAnswer.load(std::memory_order_relaxed); }
    void SetResponseComplete(bool value) { FResponseComplete.store(value); }
    void* Owner() const { return FOwner; }
    void SetOwner(void* owner) { FOwner = owner; }
    // The owner's cancel request (null: none). Set when the request is numbered, the request
    // does not go and FlushPacket raises ETDSOperationCancelled (a cancel before that found no
    // answer to stop); a cancel after it finds the request's number and owes its attention to
    // the writer, which sends it after the last packet (TTDSProtocol::WritePackets).
    void SetCancelOnSend(const std::atomic<bool>* request) noexcept { FCancelOnSend = request; }
    // The same request is the running call's stop: the call's waits for its request's write
    // and for the answer's bytes end when it is set (null: a wait nothing stops, as the
    // conversation's own and the login's).
    const std::atomic<bool>* CallStop() const noexcept { return FCancelOnSend; }
    TTDSReadMemoryStream& ReadStream() { return *FReadStream; }
    TTDSWriteMemoryStream& WriteStream() { return *FWriteStream; }

    // State read and set by the command classes and the token dispatch.
    uint8_t FCurrentToken = 0;
    uint8_t FSentPacketType = 0;
    uint8_t FReceivedPacketType = 0;
    uint16_t FDoneStatus = 0;
    int64_t FRowsAffected = 0;
    bool FHasRowFormat = false;
    std::exception_ptr FRowError;  // what failed after the row FetchRow returned last
    bool FRowPending = false;
    bool FRowsSeen = false;
    bool FHasRow = false;
    // Set while an answer is dropped (its rows read and thrown away): by the conversation that
    // finishes a call's answer; cleared by the attention's acknowledgement.
    std::atomic<bool> FCancelSent{false};
    bool FResultEnded = false;
    bool FMoreResults = false;
    int32_t FReturnStatus = 0;
    bool FBatchMode = false;
    bool FLastBatchMember = false;
    bool FNoBackgroundRead = false;
    int32_t FStatementCount = 0;
    int32_t FFurtherCount = 0;
    // Result by result (set per request by the command): the token loop also stops at the end
    // of a statement that has no columns when its DONE (not DONEINPROC) carries a count or an
    // error, or informational messages came since the last stop; a result with columns
    // inside a procedure ends at its DONEINPROC. FAtBoundary: the last loop stopped so;
    // FResultCount: that DONE's count (-1 without the count bit); FLastCount: the last count
    // of the answer, whatever token carried it (-1 none).
    bool FEachResult = false;
    bool FAtBoundary = false;
    bool FInfoSinceBoundary = false;
    int64_t FResultCount = -1;
    int64_t FLastCount = -1;
    std::string FSQL;
    TTDSFieldInfos FFieldInfos;
    TTDSCellValues FCells;
    std::vector<TTDSTableName> FTableNames;
    TTDSServerErrorContextArray FMessages;
    const TTdsTypeToDetailsArray* FTypeDetails;

protected:
    void ReadRow(TTDSCellValues& cells, bool flag);
    // Reads and drops the items from `item` on of the body of a `token` (ROW here; a derived
    // context adds its parameter tokens) whose first items were read.
    virtual void SkipItems(uint8_t token, int32_t item);
    // The lock FetchRow holds; block fetches of derived contexts hold it once per block.
    std::recursive_mutex& RowLock() { return FLock; }

private:
    [[noreturn, gnu::cold]] static void RaiseOutOfStep();

    std::recursive_mutex FLock;                 // held by FetchRow
    std::atomic<bool> FResponseComplete{true};  // the context's copy of the protocol's flag
    std::atomic<uint64_t> FAnswer{0};           // the number of the answer to its last request
    TTDSProtocol* FProtocol;                    // not owned
    void* FOwner = nullptr;                     // handed as sender to the protocol's events
    // See SetCancelOnSend.
    const std::atomic<bool>* FCancelOnSend = nullptr;
    bool FDiscarding = false;  // see Detach
    std::unique_ptr<TTDSReadMemoryStream> FReadStream;
    std::unique_ptr<TTDSWriteMemoryStream> FWriteStream;
};

}  // namespace halvik
