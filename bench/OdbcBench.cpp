// The call frame's handle check with many live handles (the lookup must not grow with
// them), the frame of a statement call that counts as busy for SQLCancel, and diagnostics
// posted per row.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Descriptors.h"
#include "odbc/ODBC_Frame.h"

namespace halvik {
namespace {

// An environment with state.range(0) connections; the frame checks the last one made.
static void BM_FrameHandleCheck(benchmark::State& state) {
    RegisterDriverClasses(&TODBCASEEnvironment::Make);
    auto environment = CreateEnvironment();
    std::shared_ptr<TODBCConnection> last;
    for (int64_t i = 0; i < state.range(0); ++i) {
        last = environment->CreateConnection();
    }
    const SQLHANDLE handle = last->Handle();
    for (auto _ : state) {
        const SQLRETURN rc = RunInFrame<TODBCConnection>(handle, [](TODBCConnection&) {});
        benchmark::DoNotOptimize(rc);
    }
    THandleRegistry::Free(*environment);
}
BENCHMARK(BM_FrameHandleCheck)->Arg(1)->Arg(1000)->Arg(100000);

// Threads calling at once, each on a handle of its own (a fetch loop per connection).
static void BM_FrameHandleCheckThreads(benchmark::State& state) {
    static std::shared_ptr<TODBCEnvironment> environment;
    static std::vector<std::shared_ptr<TODBCConnection>> connections;
    if (state.thread_index() == 0) {
        RegisterDriverClasses(&TODBCASEEnvironment::Make);
        environment = CreateEnvironment();
        for (int i = 0; i < state.threads(); ++i) {
            connections.push_back(environment->CreateConnection());
        }
    }
    // Google Benchmark starts the timed loops of all threads together, after the set-up.
    for (auto _ : state) {
        const SQLRETURN rc = RunInFrame<TODBCConnection>(
            connections[static_cast<size_t>(state.thread_index())]->Handle(), [](TODBCConnection&) {});
        benchmark::DoNotOptimize(rc);
    }
    if (state.thread_index() == 0) {
        connections.clear();
        THandleRegistry::Free(*environment);
        environment.reset();
    }
}
BENCHMARK(BM_FrameHandleCheckThreads)->Threads(1)->Threads(4);

// The frame of a statement call that counts as busy on its handle (SQLFetch, SQLGetData: one
// per row or per column), in a process with a second thread, as the driver's is once its packet
// reader runs: every atomic step is then a locked instruction. Arg 0, the peer in the same run:
// the plain frame plus a separate count of busy calls raised and lowered around the body, the
// two further locked steps the busy pin saves. Arg 1: the busy frame.
static void BM_StatementBusyFrame(benchmark::State& state) {
    std::thread([] {}).join();  // the process counts as multi-threaded from here on
    RegisterDriverClasses(&TODBCASEEnvironment::Make);
    auto environment = CreateEnvironment();
    auto connection = environment->CreateConnection();
    auto statement = connection->CreateStatement();
    const SQLHANDLE handle = statement->Handle();
    std::atomic<int32_t> separateCount{0};
    for (auto _ : state) {
        SQLRETURN rc = SQL_SUCCESS;
        if (state.range(0) == 0) {
            rc = RunInFrame<TODBCStatement>(handle, [&](TODBCStatement&) {
                separateCount.fetch_add(1, std::memory_order_acq_rel);
                separateCount.fetch_sub(1, std::memory_order_acq_rel);
            });
        } else {
            rc = RunBusyInFrame<TODBCStatement>(handle, [](TODBCStatement&) {});
        }
        benchmark::DoNotOptimize(rc);
    }
    THandleRegistry::Free(*environment);
}
BENCHMARK(BM_StatementBusyFrame)->Arg(0)->Arg(1);

// One truncation warning per row of a rowset of state.range(0) rows, then clearing.
static void BM_PostPerRowWarnings(benchmark::State& state) {
    RegisterDriverClasses(&TODBCASEEnvironment::Make);
    auto environment = CreateEnvironment();
    for (auto _ : state) {
        for (int64_t row = 1; row <= state.range(0); ++row) {
            environment->AddError(row, 1, TSQLState::ss01004, {});
        }
        environment->ClearErrors();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    THandleRegistry::Free(*environment);
}
BENCHMARK(BM_PostPerRowWarnings)->Arg(100)->Arg(10000)->Arg(30000)->Arg(100000)->Arg(300000);

// The buffer address of every row of a bound column, row-wise with a bind offset: once per
// bound column and row during fetches and parameter transfers.
static void BM_DescriptorRowAddresses(benchmark::State& state) {
    RegisterDriverClasses(&TODBCASEEnvironment::Make);
    auto environment = CreateEnvironment();
    auto connection = environment->CreateConnection();
    auto descriptors = connection->CreateDescriptors(TODBCDescriptorType::dtCustom);
    std::vector<int64_t> rows(static_cast<size_t>(state.range(0)) * 2);
    SQLLEN offset = 0;
    descriptors->BindType = 2 * sizeof(int64_t);
    descriptors->BindOffsetPtr = &offset;
    descriptors->SetRec(1, SQL_C_SBIGINT, 0, 8, 0, 0, rows.data(), nullptr, nullptr);
    const auto& record = static_cast<const TAppDesc&>(descriptors->GetRecord(1));
    for (auto _ : state) {
        for (size_t row = 0; row < static_cast<size_t>(state.range(0)); ++row) {
            benchmark::DoNotOptimize(record.GetDataPtrForRow(row));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    THandleRegistry::Free(*environment);
}
BENCHMARK(BM_DescriptorRowAddresses)->Arg(1000);

}  // namespace
}  // namespace halvik
