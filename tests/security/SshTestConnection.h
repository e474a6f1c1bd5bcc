#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "security/ssh/ScClient.h"

namespace halvik::test {

// A connection base for tests that drive the identification exchange (and what follows it)
// themselves over a plain socket on the transport they connect: no packet handler, nothing
// sent on close, disconnect or keep-alive.
class TSshTestConnection : public TSshConnection {
public:
    TDataPacket& ReceiveData(size_t minCount) override { return ReadFromSocket(minCount); }
    void Close() override {}
    void Connect(TCRVio& vio) override {
        FSocket = std::make_unique<TPlainSocket>(vio, nullptr);
        std::scoped_lock lock(FLock);
        FClosed = false;
    }
    void Disconnect(const std::string&) override {}
    void SendIgnore(std::string_view) override {}
};

}  // namespace halvik::test
