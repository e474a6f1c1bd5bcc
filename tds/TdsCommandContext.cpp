#include "tds/TdsCommandContext.h"

#include <algorithm>
#include <utility>

#include "net/CRVio.h"
#include "tds/TdsClasses.h"

namespace halvik {

namespace {

const char* const SBrokenRowWidth = "Broken packet, a row format of %d columns inside a result of %d";
const char* const SOutOfStep =
    "Internal error: the answer's read was stopped inside a token; only the connection's conversation reads it on";
const char* const SNoResume =
    "The answer of a cancelled call was stopped inside a token of megabytes that is no value: its end cannot be found";
const char* const SNoItems = "Internal error: no items of token %02X to read";

}  // namespace

TTDSCommandContext::TTDSCommandContext(TTDSProtocol* protocol)
    : FTypeDetails(&TdsTypeDetails()),
      FProtocol(protocol),
      FReadStream(std::make_unique<TTDSReadMemoryStream>(this, protocol != nullptr ? protocol->TakeSparePage()
                                                                                   : nullptr)),
      FWriteStream(std::make_unique<TTDSWriteMemoryStream>()) {}

TTDSCommandContext::~TTDSCommandContext() {
    // The background reader borrows our read stream: take it back before the stream goes.
    try {
        if (FProtocol != nullptr) {
            FProtocol->Reader().StopBackgroundRead(FReadStream.get());
            // Only once the reader has let go of the stream: the next command starts on it.
            FProtocol->KeepSparePage(FReadStream->TakeFirstPage());
        }
    } catch (...) {
    }
}

void TTDSCommandContext::SetProtocol(TTDSProtocol* protocol) {
    if (FProtocol != nullptr && FProtocol != protocol) {
        FProtocol->Reader().StopBackgroundRead();
    }
    FProtocol = protocol;
}

void TTDSCommandContext::FlushPacket(uint8_t packetType, uint8_t status) {
    FSentPacketType = packetType;
    // The protocol counts as idle as soon as the last packet's bytes are read, while the
    // background reader's turn on that packet has yet to mark the context's answer complete.
    // With that turn ended here, before this request marks its answer pending, the mark can
    // never land on the new answer (which would then be taken as read, its bytes left in the
    // socket for the request after it).
    FProtocol->Reader().StopBackgroundRead();
    const bool request = packetType == tdspacket::Request;
    if (request) {
        PassSendPoint(TSendPoint::spBuilt);
    }
    uint64_t number = 0;
    try {
        number = FProtocol->WritePackets(packetType, status, *FWriteStream, &FAnswer, FCancelOnSend);
    } catch (const SocketException& e) {
        FProtocol->HandleSocketError(e, FOwner);
    } catch (const ETDSOperationCancelled&) {
        // Stopped while the request goes: its answer is pending, for the conversation the call
        // hands this context to.
        FResponseComplete.store(false);
        throw;
    }
    if (number == 0 && packetType != tdspacket::Attention && FCancelOnSend != nullptr && FCancelOnSend->load()) {
        // Cancelled before the request was numbered: nothing went out.
        throw ETDSOperationCancelled();
    }
    FResponseComplete.store(FProtocol->IsIdle());
    if (request) {
        PassSendPoint(TSendPoint::spWritten);
    }
}

TTDSPacketHeaderInfo TTDSCommandContext::ReadHeader() {
    try {
        const TTDSPacketHeaderInfo header = FProtocol->ReadPacketHeader(-1);
        FReceivedPacketType = header.PacketType;
        return header;
    } catch (...) {
        FResponseComplete.store(true);
        throw;
    }
}

void TTDSCommandContext::ReadBody(std::span<uint8_t> buffer, bool last) {
    try {
        FProtocol->ReadPacketBody(buffer, last, -1);
    } catch (...) {
        FResponseComplete.store(true);
        throw;
    }
}

void TTDSCommandContext::InitCommand() {
    InitResult();
    FMoreResults = false;
    FResultEnded = false;
    FRowsSeen = false;
    FAtBoundary = false;
    FInfoSinceBoundary = false;
    FResultCount = -1;
    FLastCount = -1;
}

void TTDSCommandContext::InitResult() {
    FCancelSent = false;
    FHasRow = false;
    FRowPending = false;
    FHasRowFormat = false;
    FFieldInfos.clear();
    FTableNames.clear();
    FCells.clear();
    FRowsAffected = 0;
    // Drop the packets already read, but never while the background reader is still
    // appending to them (a response with further results may still be streaming in).
    // Nor a stream a stop left where it stood: the place its read resumes is the conversation's.
    const bool readerBusy = FProtocol != nullptr && FProtocol->Reader().IsThreadBusy();
    if (!readerBusy && !FReadStream->HasData() && !FReadStream->Stopped()) {
        FReadStream->Clear();
    }
}

void TTDSCommandContext::StartResponse() {
    if (FBatchMode && !FLastBatchMember) {
        return;  // the response is read after the batch's last statement
    }
    FReadStream->StopBackgroundRead();
    FRowPending = false;
    FRowError = nullptr;  // an earlier answer's
    FRowsAffected = 0;
    FReadStream->FetchPacket();
    // The rest is read ahead by the background reader only where a call cannot read it itself
    // (a transport that cannot receive without blocking: the HTTP tunnel); elsewhere the call
    // reads it as it needs it, on its own thread.
    if (!FResponseComplete.load() && !FNoBackgroundRead &&
        !FProtocol->Reader().ReadsOnCallingThread(*FReadStream)) {
        FProtocol->Reader().StartBackgroundRead(*FReadStream);
    }
    while (!FRowPending && !(FEachResult && FAtBoundary) && FReadStream->HasMoreData()) {
        ReadNext();
    }
}

void TTDSCommandContext::ReadResponse() {
    if (FBatchMode && !FLastBatchMember) {
        return;
    }
    FReadStream->StopBackgroundRead();
    FReadStream->ReadResponse();
    ReadNext();
}

void TTDSCommandContext::ReadNext() {
    FAtBoundary = false;
    FRowsSeen = false;
    FResultEnded = false;
    FMoreResults = false;
    ProcessTokens();
}

void TTDSCommandContext::RaiseOutOfStep() {
    throw Exception(SOutOfStep);
}

void TTDSCommandContext::ProcessTokens() {
    CheckInStep();
    FMessages.clear();
    bool stop = false;
    while (!stop && FReadStream->HasMoreData()) {
        FReadStream->MarkToken();
        FCurrentToken = FReadStream->ReadByte();
        ProcessToken(stop);
    }
    if (!stop) {
        // A response cut short by a read failure of the background thread ends the loop
        // like a complete one: report the failure instead of an empty result.
        FReadStream->RaiseReaderError();
    }
    if (!FMessages.empty()) {
        FProtocol->DoMessages(FMessages, FOwner);
    }
}

bool TTDSCommandContext::FetchRow(TTDSCellValues& cells, bool flag) {
    std::scoped_lock lock(FLock);
    if (FRowError != nullptr) {
        // What ended the read after the row returned last (a stop among them) first.
        std::rethrow_exception(std::exchange(FRowError, nullptr));
    }
    CheckInStep();
    if (!FRowPending || FResultEnded) {
        return false;
    }
    ReadRow(cells, flag);
    FRowPending = false;
    try {
        ProcessTokens();
    } catch (...) {
        // What follows a whole row failed (the link went, the server sent an error): the row
        // goes to the caller first, the failure with the next call.
        FRowError = std::current_exception();
    }
    return true;
}

void TTDSCommandContext::SkipRows() {
    TTDSCellValues cells(FFieldInfos.size());
    while (FetchRow(cells, true)) {
        cells.resize(FFieldInfos.size());
    }
}

void TTDSCommandContext::ReadRow(TTDSCellValues& cells, bool flag) {
    // The caller's cells follow the row format the result began with; a server that sends a
    // format of another width before a row of the same result (no DONE between) is malformed.
    if (cells.size() != FFieldInfos.size()) {
        throw Exception(
            VioFormat(SBrokenRowWidth, static_cast<int>(FFieldInfos.size()), static_cast<int>(cells.size())));
    }
    // The row's body is the mark from here: a stop inside it goes back no further.
    TTDSReadMemoryStream& s = *FReadStream;
    s.MarkItem(tdstoken::Row, 0);
    for (size_t i = 0; i < FFieldInfos.size(); ++i) {
        s.BeginItem(tdstoken::Row, static_cast<int32_t>(i));
        ReadParamValue(FFieldInfos[i], cells[i], flag);
    }
}

void TTDSCommandContext::SkipItems(uint8_t token, int32_t item) {
    if (token != tdstoken::Row) {
        throw Exception(VioFormat(SNoItems, token));
    }
    TTDSReadMemoryStream& s = *FReadStream;
    FCells.resize(FFieldInfos.size());
    for (size_t i = static_cast<size_t>(std::max(item, 0)); i < FFieldInfos.size(); ++i) {
        s.BeginItem(tdstoken::Row, static_cast<int32_t>(i));
        ReadParamValue(FFieldInfos[i], FCells[i], true);
    }
}

void TTDSCommandContext::ReadAllPackets() {
    if (!FResponseComplete.load()) {
        FReadStream->ReadResponse();
    }
}

void TTDSCommandContext::Detach() {
    FOwner = nullptr;
    FCancelOnSend = nullptr;
    FDiscarding = true;
    FCancelSent.store(true);
    FMessages.clear();
    FRowError = nullptr;
}

void TTDSCommandContext::ResumeAtMark() {
    TTDSReadMemoryStream& s = *FReadStream;
    TTDSReadMemoryStream::TResumePoint point;
    if (s.Stopped()) {
        point = s.TakeStop();
    } else if (s.CanRewind()) {
        // Handed over between tokens (a cursor closed, a failure): the last token, or the row
        // whose token was read, is read again.
        s.RewindToMark();
        point.Token = s.MarkedToken();
        point.Item = s.MarkedItem();
    } else if (FRowPending) {
        // Just past a token of megabytes, a row's token read: its body is next.
        point.Token = tdstoken::Row;
    }
    if (point.Kind == TTDSReadMemoryStream::TResumeKind::rkUnknown) {
        throw Exception(SNoResume);
    }
    FRowPending = false;
    if (point.Token != 0) {
        SkipItems(point.Token, point.Item);
    }
}

void TTDSCommandContext::ProcessDone(uint16_t status, uint16_t, int64_t count) {
    FDoneStatus = status;
    if ((status & tdsdone::Count) != 0) {
        FLastCount = count;
    }
    if ((status & tdsdone::Count) != 0 && (!FHasRowFormat || (FRowsSeen && FHasRow))) {
        if (FStatementCount > 1 || FFurtherCount > 0) {
            FRowsAffected += count;
        } else {
            FRowsAffected = count;
        }
    }
    FHasRow = false;
    FMoreResults = (status & tdsdone::More) != 0;
    if ((FCurrentToken == tdstoken::Done || FCurrentToken == tdstoken::DoneProc) && FMoreResults) {
        FResultEnded = FRowsSeen;
    }
    if ((status & tdsdone::Attention) != 0) {
        FCancelSent = false;
        if (FProtocol != nullptr) {
            FProtocol->SetAttentionPending(false);
        }
    } else if (FProtocol != nullptr) {
        // An error of this answer before the DONE that ends the transaction (12205, 1205): the
        // server rolled it back as its answer to the error.
        FProtocol->NoteTransactionState((status & tdsdone::InTransaction) != 0,
                                        (status & tdsdone::Error) != 0 || !FMessages.empty());
    }
}

void TTDSCommandContext::ReadErrorToken() {
    TTDSReadMemoryStream& s = *FReadStream;
    TTDSServerErrorContext message;
    message.Number = s.ReadSignedInteger();
    message.State = s.ReadByte();
    message.Severity = s.ReadByte();
    message.Message = s.ReadString(s.ReadWord(), false);
    message.ServerName = s.ReadString(s.ReadByte(), false);
    message.ProcName = s.ReadString(s.ReadByte(), false);
    // A 4-byte line number from TDS 7.2 on, except in answers to packets of type 16 and 17.
    bool wideLine = false;
    if (FProtocol != nullptr && FSentPacketType != 16 && FSentPacketType != 17) {
        const uint32_t version = FProtocol->ProtocolVersionValue();
        wideLine = (version >> 24) >= 0x72 && (version >> 24) < 0x80;
    }
    message.Line = wideLine ? s.ReadSignedInteger() : s.ReadWord();
    AddServerMessage(std::move(message));
}

void TTDSCommandContext::AddServerMessage(TTDSServerErrorContext message) {
    if (FDiscarding) {
        return;  // a dropped answer's messages reach nobody: its call has returned
    }
    if (message.Severity > 10) {
        FMessages.push_back(std::move(message));
    } else {
        FInfoSinceBoundary = true;
        if (FProtocol != nullptr) {
            FProtocol->DoInfo(message, FOwner);
        }
    }
}

}  // namespace halvik
