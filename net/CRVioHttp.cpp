/*
 * Carries a byte stream to a server through a script on a web server, with a separate HTTP request
 * for each command. Connect starts a long-running connect request on a helper thread, polls the
 * script for the tunnel's port, then starts a keep-alive timer. Writes collect in a buffer that
 * goes out when it is large enough or when a reader is waiting, and a read may leave a half-read
 * answer for the next one. Requests in flight are listed so that closing can abort them from
 * another thread. An error met away from its caller is stored as pending text and reported by a
 * later call.
 */
#include "net/CRVioHttp.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/CancellationToken.h"
#include "crypto/ScRNG.h"
#include "net/ScHttp.h"
#include "net/ScHttpRequest.h"

namespace halvik {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* SFailedFlag = "Invalid script response. Failed to read success flag";
constexpr const char* SInvalidConnectInfo = "Invalid HTTP script response on connection";
constexpr const char* SCannotEstablish = "Cannot establish HTTP connection";
// The pause after a failed wait for data, which keeps a broken gateway from being asked again
// without a break.
constexpr int32_t FailedTryPauseMs = 500;
constexpr int32_t ConnectInfoPauseMs = 100;
// Bounds the answer to the port query, so an unrelated page sent in its place is rejected after 64
// bytes.
constexpr size_t MaxConnectInfoBytes = 64;
constexpr size_t MaxErrorTextBytes = 1024;
// The close command's whole exchange: a script or gateway that drips its answer would
// otherwise hold Close (and the application's disconnect) one read time-out per byte.
constexpr auto CloseCommandDeadline = std::chrono::seconds(1);

// The transport whose keep-alive timer runs on this thread, if any.
thread_local const TCRVioHttp* tTimerOf = nullptr;

char CommandLetter(TTunnelCommand command) {
    // The enum value is the index, so the order of TTunnelCommand and of these seven letters must
    // stay in step: value 1 gives r. The connect and connect-info URLs carry their letters already
    // and do not come through here.
    return "xrwslct"[static_cast<size_t>(command)];
}

// Cut to 32 bits, the count wraps after about 49.7 days. Differences stay right as long as they
// are taken unsigned: from 4294967290 to 10 is 16 ms.
uint32_t TickMs() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// Query values go out percent-encoded: a host name or identifier cannot add parameters.
std::string QueryValue(const std::string& text) {
    static const char* const digits = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Made unsigned before the shift and the isalnum call: a negative char would index outside
        // the digits and is not a valid isalnum argument. An ampersand, byte 0x26, becomes %26.
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        }
    }
    return out;
}

// A number 0..999999 drawn uniformly from the system's generator.
uint32_t RandomBelowMillion() {
    // Values from the limit up are drawn again. 2^32 is 4294967296, so keeping the last 967296
    // values would make the remainders 0 to 967295 slightly more likely than the rest.
    constexpr uint32_t limit = 4294000000u;  // a multiple of 1000000
    for (;;) {
        uint32_t value = 0;
        GetSystemRandomBytes(std::span(reinterpret_cast<uint8_t*>(&value), sizeof(value)));
        if (value < limit) {
            return value % 1000000u;
        }
    }
}

// Takes an optional sign and one to ten digits. The shape is checked before std::stoll, which
// therefore cannot throw: ten digits fit in 64 bits. 2147483648 passes the digit test but fails
// the range test. On false, value is left unchanged.
bool ParseDecimal(const std::string& source, int32_t& value) {
    const std::string text = TrimControlsAndBlanks(source);
    size_t digitsFrom = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (text.size() == digitsFrom || text.size() - digitsFrom > 10 ||
        !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digitsFrom), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const int64_t parsed = std::stoll(text);
    if (parsed < INT32_MIN || parsed > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

}  // namespace

// One command's request and answer; the request keeps the connection the answer reads from.
struct TCRVioHttp::TExchange {
    TCRVioHttp* Owner = nullptr;
    std::unique_ptr<TScHttpWebRequest> Request;
    std::unique_ptr<TScHttpWebResponse> Response;

    TExchange(TCRVioHttp* owner, std::unique_ptr<TScHttpWebRequest> request)
        : Owner(owner), Request(std::move(request)) {
        // Being listed is what lets Close, Shutdown and the connect watch abort the request. If
        // the transport is already closing, Register aborts it right here.
        Owner->Register(Request.get());
    }
    ~TExchange() {
        // The order matters. The response reads from the request's connection, so it goes first;
        // the request leaves the list before it is freed, or a Close on another thread could abort
        // a destroyed object.
        Response.reset();
        Owner->Unregister(Request.get());
        Request.reset();
    }
    TExchange(const TExchange&) = delete;
    TExchange& operator=(const TExchange&) = delete;

    int32_t Read(uint8_t* buffer, int32_t count) { return Response->Read(buffer, count); }
    // True just for a body of known length that has been read in full. A chunked or
    // close-delimited body answers false until the end, and is found finished when a later read
    // returns nothing.
    bool BodyDone() const {
        return !Response->Chunked() && Response->ContentLength() >= 0 &&
               Response->ReadCount() >= Response->ContentLength();
    }
};

TCRVioHttp::TCRVioHttp(TCRIOHandler* ioHandler, const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                       std::string hostname, int32_t port, TIPVersion ipVersion)
    : FIOHandler(ioHandler), FHostname(std::move(hostname)), FPort(port), FIPVersion(ipVersion) {
    if (httpOptions != nullptr) {
        FHttpOptions.Assign(*httpOptions);
    }
    if (proxyOptions != nullptr) {
        FProxyOptions.Assign(*proxyOptions);
    }
    // The id goes into both the connect and the connect-info URL, which is how the port query
    // refers to the tunnel that the connect request opened.
    FTunnelId = std::to_string(RandomBelowMillion()) + "_" + std::to_string(RandomBelowMillion());
    FScriptUrl = TrimControlsAndBlanks(FHttpOptions.Url);
    // A URL ending in .php is used as it stands, and another one gets a closing slash if it lacks
    // one: tunnel becomes tunnel/. The comparison is case-sensitive.
    const bool endsPhp = FScriptUrl.size() >= 4 && FScriptUrl.compare(FScriptUrl.size() - 4, 4, ".php") == 0;
    if (!endsPhp && (FScriptUrl.empty() || FScriptUrl.back() != '/')) {
        FScriptUrl += '/';
    }
    const std::string target =
        "&s=" + QueryValue(FHostname) + "&p=" + std::to_string(FPort) + "&id=" + QueryValue(FTunnelId);
    // The port is 0 because the script has not given one yet. The connect-info URL has none here;
    // CreateRequest adds the current one with each try.
    FConnectUrl = FScriptUrl + "?a=c" + target + "&port=0";
    FConnectInfoUrl = FScriptUrl + "?a=t" + target;
}

TCRVioHttp::~TCRVioHttp() {
    try {
        Close();
    } catch (...) {
    }
    // Close normally has stopped the timer by now; this covers a Close that threw first or that
    // ran on the timer's own thread. A thread cannot join itself, so in that case it is detached.
    if (FTimer.joinable() && tTimerOf != this) {
        StopTimer();
    } else if (FTimer.joinable()) {
        FTimer.detach();
    }
    DestroyAsyncThread();
}

void TCRVioHttp::Register(TScHttpWebRequest* request) {
    std::lock_guard<std::mutex> lock(FFlightLock);
    FInFlight.push_back(request);
    // Tested under the lock in which Close sets the flag. A request is thus either already in the
    // list that Close walks or aborted here; it cannot slip in between.
    if (FAbortAll) {
        request->Abort();
    }
}

void TCRVioHttp::Unregister(TScHttpWebRequest* request) {
    std::lock_guard<std::mutex> lock(FFlightLock);
    FInFlight.erase(std::remove(FInFlight.begin(), FInFlight.end(), request), FInFlight.end());
}

bool TCRVioHttp::PauseUnlessClosed(int32_t ms) {
    std::unique_lock<std::mutex> lock(FFlightLock);
    // True when the whole pause passed, false as soon as the transport is closing. FClosing is
    // also notified for connect progress, but the predicate sends such a wake-up back to waiting.
    return !FClosing.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FAbortAll; });
}

std::unique_ptr<TScHttpWebRequest> TCRVioHttp::CreateRequest(const std::string& url, TTunnelCommand command) {
    const int32_t port = FTunnelPort.load();
    std::string address;
    if (command == TTunnelCommand::tcConnect) {
        address = url;
    } else if (command == TTunnelCommand::tcConnectInfo) {
        address = url + "&port=" + std::to_string(port);
    } else {
        address = FScriptUrl + "?a=" + CommandLetter(command) + "&port=" + std::to_string(port);
    }
    auto request = std::make_unique<TScHttpWebRequest>(address);
    TSSLOptions ssl;
    ssl.IgnoreServerCertificateValidity = FHttpOptions.TrustServerCertificate;
    ssl.IgnoreServerCertificateConstraints = FHttpOptions.TrustServerCertificate;
    ssl.TrustServerCertificate = FHttpOptions.TrustServerCertificate;
    request->SetSSLOptions(ssl);
    request->SetIOHandler(FIOHandler);
    request->SetIPVersion(FIPVersion);
    const int32_t connection = FConnectionTimeout.load();
    // In seconds. The receive time-out is the default, and it stands for reads and for writes
    // without a send time-out; the other commands replace it below.
    int32_t timeout = FReceiveTimeout.load();
    switch (command) {
        case TTunnelCommand::tcClose: timeout = 1; break;
        case TTunnelCommand::tcWaitData: timeout = 15; break;
        case TTunnelCommand::tcKeepAlive: timeout = 30; break;
        case TTunnelCommand::tcConnect: timeout = connection > 0 ? connection : 30; break;
        case TTunnelCommand::tcConnectInfo: timeout = connection > 1 ? connection : 1; break;
        // A write has the send time-out when one is set: its answer waits for the script's
        // send to the server, which a server that stops reading holds.
        case TTunnelCommand::tcWrite:
            timeout = FSendTimeout.load() > 0 ? FSendTimeout.load() : timeout;
            break;
        default: break;
    }
    // A deadline over the whole connect (the login time-out) bounds every request under it.
    if (HasDeadline()) {
        // Rounded up to whole seconds and at least 1, because 0 is treated here as no time-out.
        // With 2300 ms left, a time-out of 30 becomes 3.
        const int32_t left = std::max(1, (DeadlineLeftMs() + 999) / 1000);
        timeout = timeout > 0 ? std::min(timeout, left) : left;
    }
    request->SetReadWriteTimeout(timeout);
    request->SetContentType("application/octet-stream");
    request->SetCacheLevel(TScRequestCacheLevel::clNoCacheNoStore);
    request->SetCredentials({FHttpOptions.Username, FHttpOptions.Password, TScWebAuthenticationType::watBasic});
    if (!FProxyOptions.Hostname.empty()) {
        TScWebProxy proxy;
        proxy.Address = FProxyOptions.Hostname;
        proxy.Port = FProxyOptions.Port;
        proxy.Credentials = {FProxyOptions.Username, FProxyOptions.Password, TScWebAuthenticationType::watBasic};
        request->SetProxy(proxy);
    }
    // Data commands may have reached the script although a gateway answered 502 or 504: a
    // repeated w would send bytes twice, a repeated r lose bytes, a repeated c open a second
    // connection.
    if (command == TTunnelCommand::tcConnect || command == TTunnelCommand::tcRead ||
        command == TTunnelCommand::tcWrite) {
        request->SetMaximumAutomaticReconnections(0);
    }
    return request;
}

// Reads the three-byte flag that opens an answer. On OK: it stops right there, so the rest of the
// body is still unread for the caller: tunnel data after a read command, port and period after a
// port query. Otherwise the rest of the body becomes the exception's text.
void TCRVioHttp::CheckFlag(const TReader& read) {
    uint8_t flag[3];
    int32_t got = 0;
    // A read may deliver fewer bytes than asked, so the flag can arrive in pieces.
    while (got < 3) {
        const int32_t n = read(flag + got, 3 - got);
        if (n <= 0) {
            break;
        }
        got += n;
    }
    if (got < 3) {
        throw HttpException(SFailedFlag);
    }
    std::string text(reinterpret_cast<const char*>(flag), 3);
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    if (upper == "OK:") {
        return;
    }
    // After ER: the body alone is the message. For an unknown flag the three bytes are kept in
    // front, so a web page in place of the script's answer shows how it begins.
    std::string message = upper == "ER:" ? std::string() : "HTTP script unknown error: " + text;
    // At most this many bytes of the error body are read, however long the answer is.
    std::string rest(MaxErrorTextBytes, '\0');
    size_t have = 0;
    while (have < rest.size()) {
        const int32_t n = read(reinterpret_cast<uint8_t*>(rest.data() + have), static_cast<int32_t>(rest.size() - have));
        if (n <= 0) {
            break;
        }
        have += static_cast<size_t>(n);
    }
    message += rest.substr(0, have);
    throw HttpException(message.empty() ? "HTTP script reported error" : message);
}

void TCRVioHttp::ParseConnectInfo(const TReader& read, int32_t receiveTimeout, int32_t& tunnelPort,
                                  int32_t& keepAliveMs) {
    std::string text;
    uint8_t buffer[MaxConnectInfoBytes];
    // Reads until two line ends have come or the limit is reached. Each read asks for no more than
    // what is left of the limit, so the buffer cannot overflow.
    while (text.size() < MaxConnectInfoBytes && std::count(text.begin(), text.end(), '\n') < 2) {
        const int32_t n = read(buffer, static_cast<int32_t>(MaxConnectInfoBytes - text.size()));
        if (n <= 0) {
            break;
        }
        text.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    }
    // For "5000\n60\n" the line ends are found at 4 and 7, giving port 5000 and a period of 60.
    // The outputs are set after both numbers have parsed, so a bad answer leaves them unchanged.
    const size_t first = text.size() >= 4 ? text.find('\n', 1) : std::string::npos;
    const size_t second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
    int32_t port = 0;
    int32_t period = 0;
    if (second == std::string::npos || second >= MaxConnectInfoBytes || !ParseDecimal(text.substr(0, first), port) ||
        !ParseDecimal(text.substr(first + 1, second - first - 1), period)) {
        throw HttpException(SInvalidConnectInfo);
    }
    // Shortens the script's period so that the keep-alive comes early. With no receive time-out c
    // is 7: a period of 60 gives 53 seconds, while 10 is not above 14 and is halved to 5. The
    // result is at least 1000 ms, and 64-bit arithmetic with a cap prevents overflow.
    const int64_t c = receiveTimeout > 0 ? receiveTimeout : 7;
    int64_t k = period;
    k = k > 2 * c ? k - c : k / 2;
    k = std::max<int64_t>(k, 1) * 1000;
    tunnelPort = port;
    keepAliveMs = static_cast<int32_t>(std::min<int64_t>(k, INT32_MAX));
}

void TCRVioHttp::FailTunnel() {
    if (tTimerOf == this) {
        // The timer thread never closes (Close stops and frees the timer): it marks the tunnel
        // lost and ends the requests that wait on it.
        FTunnelClosed.store(true);
        std::lock_guard<std::mutex> lock(FFlightLock);
        for (TScHttpWebRequest* request : FInFlight) {
            request->Abort();
        }
        return;
    }
    // Connect keeps FTunnelClosed true until it succeeds, so a failed port query does not run
    // Close here and the polling can go on. Errors of Close are dropped, because DoRequest is
    // about to rethrow the failure that led here.
    if (!FTunnelClosed.load()) {
        try {
            Close();
        } catch (...) {
        }
    }
}

// Sends one command and checks its flag. The returned exchange holds the connection with the rest
// of the body, and destroying it gives that up. A failure in the request or its flag also ends the
// tunnel; a pending error found beforehand is thrown without sending anything.
std::unique_ptr<TCRVioHttp::TExchange> TCRVioHttp::DoRequest(std::unique_ptr<TScHttpWebRequest> request,
                                                             bool checkPending) {
    if (checkPending) {
        CheckPendingError();
    }
    auto exchange = std::make_unique<TExchange>(this, std::move(request));
    try {
        exchange->Response = exchange->Request->GetResponse();
        CheckFlag([&exchange](uint8_t* buffer, int32_t count) { return exchange->Read(buffer, count); });
    } catch (...) {
        // Taken out of the list before the tunnel is closed, so Close does not abort this finished
        // request again.
        exchange.reset();
        FailTunnel();
        throw;
    }
    return exchange;
}

void TCRVioHttp::CheckPendingError() {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(FErrorLock);
        // The text is handed over once: the caller that takes it throws it, and later callers find
        // none. The clear is needed because a moved-from string has unspecified content.
        text = std::move(FPendingError);
        FPendingError.clear();
    }
    if (!text.empty()) {
        throw HttpException(text);
    }
}

// Called after successful commands, so the timer sends a keep-alive when the tunnel has been idle
// and not between busy requests.
void TCRVioHttp::ResetIdleTimer() {
    FLastActivity.store(TickMs());
}

// Runs on Connect's helper thread and blocks in GetResponse until the script answers or the
// request is aborted. The reason for a failure is stored before FConnectDone is set, so Connect
// may read FConnectStatus once it sees that flag.
void TCRVioHttp::SendConnectRequest() {
    try {
        auto response = FConnectRequest->GetResponse();
        // The body is "OK:" when the script ends the tunnel, "ER:text" when its connect failed.
        const std::string body = response->ReadAsString(MaxErrorTextBytes);
        if (body.size() >= 3 && (body.compare(0, 3, "ER:") == 0 || body.compare(0, 3, "er:") == 0)) {
            FConnectStatus = body.substr(3);
        }
        response.reset();
    } catch (const Exception&) {
        FConnectStatus = FConnectRequest->StatusDescription();
    }
    try {
        FConnectRequest->Disconnect();
    } catch (...) {
    }
    {
        // Set under the lock that Connect holds while it tests the flags, or the notification
        // could fall between its test and its wait. FConnectSent is set too, so a request that
        // failed before connecting also ends that wait.
        std::lock_guard<std::mutex> lock(FFlightLock);
        FConnectDone.store(true);
        FConnectSent.store(true);
    }
    FClosing.notify_all();
}

void TCRVioHttp::Connect() {
    TryConnect();
    ClearLastError();
    // Stays true until the tunnel is up: reads and writes are refused meanwhile, and FailTunnel
    // leaves the attempts alone.
    FTunnelClosed.store(true);
    {
        std::lock_guard<std::mutex> lock(FFlightLock);
        FAbortAll = false;
    }
    {
        std::lock_guard<std::mutex> lock(FErrorLock);
        FPendingError.clear();
    }
    {
        std::lock_guard<std::mutex> lock(FWriteLock);
        FWriteBuffer.clear();  // left over from a tunnel that failed
    }
    std::string status;
    bool connected = false;
    // A deadline over the connect (the login time-out) also ends a request that a peer keeps
    // alive by dripping bytes: a watch aborts whatever is in flight when it passes.
    bool finished = false;
    TThread watch;
    if (HasDeadline()) {
        watch = TThread([this, &finished] {
            std::unique_lock<std::mutex> lock(FFlightLock);
            while (!finished && DeadlineLeftMs() > 0) {
                FClosing.wait_for(lock, std::chrono::milliseconds(std::clamp(DeadlineLeftMs(), 1, 50)));
            }
            if (finished) {
                return;
            }
            for (TScHttpWebRequest* request : FInFlight) {
                request->Abort();
            }
            // The connect request is not in the in-flight list and has its own lock. The first
            // lock is released before the second is taken, so the two are not held together.
            lock.unlock();
            std::lock_guard<std::mutex> connectLock(FConnectLock);
            if (FConnectRequest) {
                FConnectRequest->Abort();
            }
        });
    }
    struct TEndWatch {
        TCRVioHttp& Vio;
        bool& Finished;
        TThread& Watch;
        // Runs on each way out of Connect, exceptions included. It is declared after finished and
        // watch and so is destroyed before them, which keeps the thread from using a dead
        // variable.
        ~TEndWatch() {
            {
                std::lock_guard<std::mutex> lock(Vio.FFlightLock);
                Finished = true;
            }
            Vio.FClosing.notify_all();
            if (Watch.joinable()) {
                Watch.join();
            }
        }
    } endWatch{*this, finished, watch};
    try {
        const int64_t limitMs = static_cast<int64_t>(FConnectionTimeout.load()) * 1000;
        // Up to three attempts, each measured from its own start. A limit of 0 means no connection
        // time-out; an attempt that runs out of time ends the loop and is not followed by another.
        for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
            const auto start = Clock::now();
            const auto elapsedMs = [&start] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            };
            const auto inTime = [&] {
                return (limitMs == 0 || elapsedMs() < limitMs) && (!HasDeadline() || DeadlineLeftMs() > 0);
            };
            FConnectDone.store(false);
            FConnectSent.store(false);
            FConnectStatus.clear();
            {
                std::lock_guard<std::mutex> lock(FConnectLock);
                FConnectRequest = CreateRequest(FConnectUrl, TTunnelCommand::tcConnect);
                // Reports that the connect request has reached the web server. Its answer may take
                // as long as the tunnel lives, so Connect cannot wait for that before it asks for
                // the port.
                FConnectRequest->SetOnConnected([this](TScHttpWebRequest&) {
                    {
                        std::lock_guard<std::mutex> lock(FFlightLock);
                        FConnectSent.store(true);
                    }
                    FClosing.notify_all();
                });
            }
            TThread connector([this] { SendConnectRequest(); });
            {
                std::unique_lock<std::mutex> lock(FFlightLock);
                while (!FConnectSent.load() && !FAbortAll && inTime()) {
                    // Waits in short slices because nothing notifies when the time-out or the
                    // deadline passes; inTime has to be asked again.
                    FClosing.wait_for(lock, std::chrono::milliseconds(50));
                }
            }
            while (inTime()) {
                {
                    std::lock_guard<std::mutex> lock(FFlightLock);
                    if (FAbortAll) {
                        break;
                    }
                }
                try {
                    // Fails while the script has no valid port to report. The failure is swallowed
                    // and the query repeated after 100 ms, until time runs out, the transport
                    // closes or the connect request has ended.
                    auto exchange = DoRequest(CreateRequest(FConnectInfoUrl, TTunnelCommand::tcConnectInfo), true);
                    int32_t port = 0;
                    int32_t period = 0;
                    ParseConnectInfo([&exchange](uint8_t* buffer, int32_t count) { return exchange->Read(buffer, count); },
                                     FReceiveTimeout.load(), port, period);
                    FTunnelPort.store(port);
                    FKeepAliveInterval.store(period);
                    connected = true;
                    break;
                } catch (const Exception&) {
                }
                // Tested after a failed query, so a connect request that is already finished still
                // leaves room for one query to succeed.
                if (FConnectDone.load()) {
                    status = FConnectStatus;
                    break;
                }
                PauseUnlessClosed(ConnectInfoPauseMs);
            }
            {
                std::lock_guard<std::mutex> lock(FConnectLock);
                // Needed on success as well: the connector may still be blocked in GetResponse,
                // and the join below would wait for it. The request must outlive that join because
                // the connector uses it without the lock; the next attempt replaces it afterwards.
                FConnectRequest->Abort();
            }
            connector.join();
            if (!connected && !inTime()) {
                break;
            }
            std::lock_guard<std::mutex> lock(FFlightLock);
            if (FAbortAll) {
                break;
            }
        }
    } catch (const Exception& failure) {
        SetLastError(failure.what(), 0);
        throw;
    }
    // Checked before the general failure, so an expired login time-out is reported as such and not
    // as a refused connection.
    if (!connected && HasDeadline() && DeadlineLeftMs() == 0) {
        throw DeadlineError();
    }
    if (!connected) {
        const std::string text = status.empty() ? std::string(SCannotEstablish) : std::string(SCannotEstablish) + ": " + status;
        SetLastError(text, 0);
        throw HttpException(text);
    }
    // Marks that a close command is owed to the script. The stop flag and the idle time are then
    // reset before the timer starts; left over from an earlier tunnel, they would end the loop or
    // send a keep-alive at once.
    FOpen.store(true);
    FTunnelClosed.store(false);
    {
        std::lock_guard<std::mutex> lock(FTimerLock);
        FTimerStop = false;
    }
    ResetIdleTimer();
    FTimer = TThread([this] { TimerLoop(); });
}

void TCRVioHttp::TimerLoop() {
    tTimerOf = this;
    const uint32_t interval = static_cast<uint32_t>(std::max(1, FKeepAliveInterval.load()));
    // The timer looks every tenth of the interval and sends one step early. With 53000 ms the step
    // is 5300, so a keep-alive goes out once the tunnel has been idle for 47700 ms.
    const uint32_t step = std::max<uint32_t>(1, interval / 10);
    std::unique_lock<std::mutex> lock(FTimerLock);
    while (!FTimerStop) {
        while (!FTimerStop && TickMs() - FLastActivity.load() + step < interval) {
            FTimerWake.wait_for(lock, std::chrono::milliseconds(step));
        }
        if (FTimerStop) {
            break;
        }
        // Released during the request, which may take many seconds, so that StopTimer can set its
        // flag meanwhile.
        lock.unlock();
        KeepAlive();
        lock.lock();
        if (FTunnelClosed.load()) {
            break;
        }
    }
}

void TCRVioHttp::KeepAlive() {
    if (FTunnelClosed.load()) {
        return;
    }
    try {
        // The answer matters just for its flag, and the exchange is dropped at once. On failure
        // DoRequest has already marked the tunnel lost; the text is kept for the next read or
        // write, as this thread has no caller to tell.
        DoRequest(CreateRequest(FScriptUrl, TTunnelCommand::tcKeepAlive), false);
    } catch (const Exception& failure) {
        std::lock_guard<std::mutex> lock(FErrorLock);
        FPendingError = failure.what();
    }
    ResetIdleTimer();
}

void TCRVioHttp::StopTimer() {
    {
        std::lock_guard<std::mutex> lock(FTimerLock);
        // Set under the timer's lock, so the loop cannot test the flag and then miss the wake-up.
        // Must not run on the timer thread, which would wait for itself.
        FTimerStop = true;
    }
    FTimerWake.notify_all();
    // Close may come from two threads at once (the caller's, and a reader whose request the
    // close ended): one joins, the other waits for that.
    std::lock_guard<std::mutex> join(FTimerJoinLock);
    if (FTimer.joinable()) {
        FTimer.join();
    }
}

void TCRVioHttp::SendCloseCommand() noexcept {
    // Not registered: it goes out although every other request ends. Its whole exchange has one
    // deadline; past it the request is cancelled and the tunnel given up (the script ends it on
    // its own time-out).
    try {
        auto request = CreateRequest(FScriptUrl, TTunnelCommand::tcClose);
        TScCancellationToken token;
        std::mutex lock;  // guards finished
        std::condition_variable changed;
        bool finished = false;
        TThread watch([&] {
            std::unique_lock<std::mutex> guard(lock);
            if (!changed.wait_for(guard, CloseCommandDeadline, [&finished] { return finished; })) {
                // Released before cancelling, so that the closing thread can set finished without
                // waiting for the cancel to end.
                guard.unlock();
                try {
                    token.Cancel();
                } catch (...) {
                }
            }
        });
        // Failures are caught here and not by the outer handler: leaving before the join would
        // free the lock and the flag while the watch still uses them.
        try {
            request->GetResponse(&token);
        } catch (...) {
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            finished = true;
        }
        changed.notify_all();
        watch.join();
    } catch (...) {
    }
}

void TCRVioHttp::Close() {
    {
        std::lock_guard<std::mutex> lock(FFlightLock);
        // Set first, so that requests started from now on end at registration while those already
        // listed are aborted below.
        FAbortAll = true;
        for (TScHttpWebRequest* request : FInFlight) {
            request->Abort();
        }
    }
    FClosing.notify_all();
    {
        std::lock_guard<std::mutex> lock(FConnectLock);
        if (FConnectRequest) {
            FConnectRequest->Abort();
        }
    }
    FTunnelClosed.store(true);
    // The exchange lets one caller send the close command when two threads close together or Close
    // runs again. A tunnel that did not open has none to send.
    if (FOpen.exchange(false)) {
        SendCloseCommand();
    }
    TCRVio::Close();
    if (tTimerOf != this) {
        StopTimer();
    }
    std::unique_ptr<TExchange> pending;
    {
        std::lock_guard<std::mutex> lock(FPendingLock);
        // Moved out under the lock and destroyed after it, because the exchange's destructor takes
        // the in-flight lock.
        pending = std::move(FPending);
    }
    pending.reset();
}

bool TCRVioHttp::RecordDeadlineFailure(TVioDirection direction) {
    if (!HasDeadline() || DeadlineLeftMs() != 0) {
        return false;
    }
    // The error it returns is dropped, not thrown, so that reads and writes can report a missed
    // deadline by returning 0.
    DeadlineError(direction);
    return true;
}

void TCRVioHttp::Shutdown() {
    // As Close begins, without the close command or the wait for the timer: every request in
    // flight ends, later ones end at once, and reads and writes find the tunnel closed.
    FTunnelClosed.store(true);
    {
        std::lock_guard<std::mutex> lock(FFlightLock);
        // FOpen is left as it is, so a later Close still sends the close command.
        FAbortAll = true;
        for (TScHttpWebRequest* request : FInFlight) {
            request->Abort();
        }
    }
    FClosing.notify_all();
}

int32_t TCRVioHttp::ReadNoWait(std::span<uint8_t> buffer) {
    if (buffer.empty()) {
        return 0;
    }
    // Copies the pending text without clearing it, unlike CheckPendingError, so further calls on a
    // lost tunnel report the same reason.
    const auto lostText = [this] {
        std::lock_guard<std::mutex> lock(FErrorLock);
        return FPendingError;
    };
    if (FTunnelClosed.load()) {
        if (const std::string text = lostText(); !text.empty()) {
            SetLastError(text, 0);
        }
        return 0;
    }
    ClearLastError();
    // Counted before the flush below. A concurrent write either sees the reader and goes out
    // itself, or is already in the buffer when this flush takes the write lock.
    FReaders.fetch_add(1);
    struct TReaderMark {
        std::atomic<int32_t>& Readers;
        ~TReaderMark() { Readers.fetch_sub(1); }
    } mark{FReaders};
    // Buffered bytes may be the very request whose answer is wanted. If they stayed here, the
    // server would have nothing to answer and the read would wait for nothing.
    if (!FlushWrites()) {
        if (!RecordDeadlineFailure(TVioDirection::vdReceive)) {
            SetLastError(lostText(), 0);
        }
        return 0;
    }
    const auto start = Clock::now();
    try {
        std::unique_ptr<TExchange> exchange;
        {
            std::lock_guard<std::mutex> lock(FPendingLock);
            // Continues the answer an earlier read left unfinished; a new read command is sent
            // when there is none or it turns out to be at its end.
            exchange = std::move(FPending);
        }
        for (;;) {
            if (!exchange) {
                exchange = DoRequest(CreateRequest(FScriptUrl, TTunnelCommand::tcRead), true);
                ResetIdleTimer();
            }
            const int32_t n = exchange->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
            if (n > 0) {
                // The answer is kept until its body ends: chunked and close-delimited answers
                // deliver the rest on later reads.
                if (!exchange->BodyDone()) {
                    std::lock_guard<std::mutex> lock(FPendingLock);
                    // Close sets FTunnelClosed before it takes this lock. Either this test sees
                    // the flag and drops the exchange, or Close finds it in FPending; it is not
                    // left behind.
                    if (!FTunnelClosed.load()) {
                        FPending = std::move(exchange);
                    }
                }
                exchange.reset();
                return n;
            }
            exchange.reset();
            if (FTunnelClosed.load()) {
                const std::string text = lostText();
                SetLastError(text.empty() ? std::string("Connection closed") : text, 0);
                return 0;
            }
            // An answer without data makes the loop ask again. The time is tested between
            // requests, so the call can last longer than the receive time-out; with 0 it goes on
            // until data, a failure or a close.
            const int32_t timeout = FReceiveTimeout.load();
            if (timeout > 0 && Clock::now() - start >= std::chrono::seconds(timeout)) {
                ReceiveTimeoutError();
                return 0;
            }
        }
    } catch (const Exception& failure) {
        if (!RecordDeadlineFailure(TVioDirection::vdReceive)) {
            // The pending text is preferred because it names the first cause, where the exception
            // may say no more than that the request was aborted.
            const std::string text = lostText();
            SetLastError(text.empty() ? std::string(failure.what()) : text, 0);
        }
        return 0;
    }
}

void TCRVioHttp::WriteChunk(std::span<const uint8_t> chunk) {
    // Checked before the request is built, which is why DoRequest is told not to check. A normal
    // return means the script answered OK: for this chunk.
    CheckPendingError();
    auto request = CreateRequest(FScriptUrl, TTunnelCommand::tcWrite);
    request->SetMethod(TScRequestMethod::rmPOST);
    request->SetContentLength(static_cast<int64_t>(chunk.size()));
    request->WriteBuffer(chunk.data(), chunk.size());
    DoRequest(std::move(request), false);
    ResetIdleTimer();
}

// The caller must hold FWriteLock. Sends the buffer in order, in pieces of at most WriteChunkSize:
// two and a half chunks take three requests.
bool TCRVioHttp::FlushWritesLocked() {
    size_t sent = 0;
    try {
        while (sent < FWriteBuffer.size()) {
            const size_t count = std::min<size_t>(FWriteBuffer.size() - sent, WriteChunkSize);
            WriteChunk(std::span<const uint8_t>(FWriteBuffer).subspan(sent, count));
            sent += count;
        }
    } catch (const Exception& failure) {
        // The rest is thrown away, since it is unknown how much of the failed chunk arrived and
        // resending could repeat bytes. Earlier writes were already reported as accepted, so the
        // first failure is also kept as pending for a later call.
        FWriteBuffer.clear();
        if (!RecordDeadlineFailure(TVioDirection::vdSend)) {
            SetLastError(TVioDirection::vdSend, failure.what(), 0);
        }
        std::lock_guard<std::mutex> lock(FErrorLock);
        if (FPendingError.empty()) {
            FPendingError = failure.what();
        }
        return false;
    }
    FWriteBuffer.clear();
    return true;
}

bool TCRVioHttp::FlushWrites() {
    std::lock_guard<std::mutex> lock(FWriteLock);
    return FWriteBuffer.empty() || FlushWritesLocked();
}

int32_t TCRVioHttp::WriteNoWait(std::span<const uint8_t> buffer) {
    if (FTunnelClosed.load()) {
        std::lock_guard<std::mutex> lock(FErrorLock);
        if (!FPendingError.empty()) {
            SetLastError(TVioDirection::vdSend, FPendingError, 0);
        }
        return 0;
    }
    ClearLastError(TVioDirection::vdSend);
    std::lock_guard<std::mutex> lock(FWriteLock);
    FWriteBuffer.insert(FWriteBuffer.end(), buffer.begin(), buffer.end());
    // Small writes gather into one request while nobody reads. The returned count means accepted,
    // not sent: bytes below the chunk size wait here for a reader's flush.
    if (FReaders.load() > 0 || FWriteBuffer.size() >= static_cast<size_t>(WriteChunkSize)) {
        if (!FlushWritesLocked()) {
            return 0;
        }
    }
    return static_cast<int32_t>(buffer.size());
}

bool TCRVioHttp::WaitForData(int32_t timeoutMs) {
    {
        std::lock_guard<std::mutex> lock(FPendingLock);
        // An unfinished answer counts as readable; the next read takes its data or finds its end.
        if (FPending) {
            return true;
        }
    }
    if (timeoutMs == 0) {
        return false;
    }
    // A waiter counts as a reader: what another thread writes meanwhile (TLS over the tunnel
    // writes from the application's thread while its receive thread waits here) goes out at
    // once instead of staying buffered until the wait ends.
    FReaders.fetch_add(1);
    struct TReaderMark {
        std::atomic<int32_t>& Readers;
        ~TReaderMark() { Readers.fetch_sub(1); }
    } mark{FReaders};
    if (!FlushWrites()) {
        return true;  // the next read reports the failure
    }
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!FTunnelClosed.load()) {
        int32_t seconds = 15;
        if (timeoutMs > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            // Each request asks for the time left, rounded up and held between 1 and 15 seconds:
            // 2300 ms gives 3, 40000 ms gives 15. Without a positive time-out it stays 15, and end
            // is not looked at.
            seconds = static_cast<int32_t>(std::clamp<int64_t>((left + 999) / 1000, 1, 15));
        }
        try {
            auto request = CreateRequest(FScriptUrl, TTunnelCommand::tcWaitData);
            request->SetReadWriteTimeout(seconds);
            // Built directly and not through DoRequest, which would close the tunnel on an
            // exception. A wait that merely times out must leave it open.
            TExchange exchange(this, std::move(request));
            exchange.Response = exchange.Request->GetResponse();
            char flag[3];
            int32_t got = 0;
            while (got < 3) {
                const int32_t n = exchange.Read(reinterpret_cast<uint8_t*>(flag) + got, 3 - got);
                if (n <= 0) {
                    break;
                }
                got += n;
            }
            if (got < 3) {
                throw HttpException(SFailedFlag);
            }
            const std::string text(flag, 3);
            if (text == "OK:" || text == "ok:") {
                ResetIdleTimer();
                return true;
            }
            if (text == "ER:" || text == "er:") {
                return true;  // the next read reports the script's text
            }
        } catch (const Exception&) {
            if (FTunnelClosed.load()) {
                // A closed tunnel counts as readable, so the caller goes on to a read, which
                // reports the loss.
                return true;
            }
            if (timeoutMs > 0 && Clock::now() >= end) {
                return false;
            }
            // A failed wait pauses, then lets the next read find out what went wrong.
            PauseUnlessClosed(FailedTryPauseMs);
            return true;
        }
    }
    return true;
}

}  // namespace halvik
