/*
 * Checks that RunOffThread runs a job on another thread while this thread's Qt events keep being
 * processed, and that it rethrows what the job throws. It also checks OffThreadQuery, which wraps
 * a remote query. Streamed rows must reach the caller's own thread. A row taker that throws must
 * end the transfer. Transport exceptions must be rethrown rather than hang. After Refuse, nothing
 * may be sent to the remote. Rows counts OnRow calls, records their thread and can throw on
 * demand. Broken throws from both query methods. Documents builds a FakeRemote that gives three
 * rows for "SELECT docs".
 */
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/off_thread.hpp"
#include "cloud/codec/adbs.hpp"
#include "tests/download/fake_remote.hpp"

using kqz::app::OffThreadQuery;
using kqz::app::RunOffThread;
namespace dt = kqz::download::test;

namespace {

// Records on which thread the rows came, and can refuse them.
class Rows final : public kqz::cloud::EarlyRows {
  public:
    // Thread id of the latest OnRow call, compared with the test thread to show that rows were
    // handed back to the caller.
    std::thread::id onThread;
    int rows = 0;
    bool fail = false;
    void Announced(std::uint64_t) override {}
    void OnTable(const kqz::codec::Dataset&) override {}
    void OnRow(kqz::codec::Row&) override {
        onThread = std::this_thread::get_id();
        ++rows;
        // With fail set, the very first row throws, so rows stays at 1 if the transfer stops
        // there.
        if (fail) {
            throw std::runtime_error("disco cheio");
        }
    }
    void OnEnd(const kqz::codec::Dataset&) override {}
};

// A transport that breaks down in the middle of an answer.
class Broken final : public kqz::download::ConsultaRemota {
  public:
    bool SelectMemTable(const std::string&, kqz::cloud::MemTable&) override {
        throw std::runtime_error("transporte quebrado");
    }
    std::unique_ptr<kqz::download::RespostaGrande> SelectStream(const std::string&,
                                                                kqz::cloud::EarlyRows* early) override {
        // Announcing one row before throwing makes the failure happen after the streamed answer
        // has begun, where the test expects an exception rather than a hang.
        if (early != nullptr) {
            early->Announced(1);
        }
        throw std::runtime_error("transporte quebrado");
    }
};

dt::FakeRemote Documents() {
    dt::FakeRemote remote;
    // Three one-column rows, the count that rowsReachTheCallerOnItsOwnThread expects.
    remote.answers["SELECT docs"] = dt::Coluna("AD_NUMERO", {"1", "2", "3"});
    remote.chegada = dt::FakeRemote::Chegada::kAoChegar;
    return remote;
}

}  // namespace

class OffThreadTest : public QObject {
    Q_OBJECT

  private slots:
    void eventsRunWhileTheJobWaits();
    void whatTheJobThrowsIsThrownToTheCaller();
    void rowsReachTheCallerOnItsOwnThread();
    void aFailingTakerEndsTheTransfer();
    void aTransportFailureDuringRowsIsThrownNotHung();
    void aRefusedAddressNeverReachesTheServer();
};

void OffThreadTest::eventsRunWhileTheJobWaits() {
    // The job waits for something only this thread's timer gives: without
    // the events running meanwhile it would give up.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    // A zero-delay singleShot fires only when this thread's event loop runs, so released can
    // become true only if RunOffThread processes events while it waits.
    QTimer::singleShot(0, [&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    });
    bool sawRelease = false;
    std::thread::id jobThread;
    RunOffThread([&] {
        jobThread = std::this_thread::get_id();
        std::unique_lock lock(mutex);
        // The 20 s bound makes a run that never processes events fail with sawRelease false
        // instead of hanging.
        sawRelease = changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    });
    QVERIFY(sawRelease);
    QVERIFY(jobThread != std::this_thread::get_id());
}

void OffThreadTest::whatTheJobThrowsIsThrownToTheCaller() {
    // The first pass gives an empty std::function as the second argument. The second pass gives
    // one that returns true until the job has set ended. The exception must reach the caller in
    // both passes.
    for (const bool withBetween : {false, true}) {
        std::atomic<bool> ended{false};
        bool thrown = false;
        try {
            RunOffThread(
                [&] {
                    ended = true;
                    throw std::runtime_error("falhou lá");
                },
                withBetween ? std::function<bool()>([&] { return !ended.load(); }) : std::function<bool()>());
        } catch (const std::runtime_error& e) {
            // Comparing the message proves that the caught exception is the job's own and not
            // another runtime_error.
            thrown = std::string(e.what()) == "falhou lá";
        }
        QVERIFY2(thrown, withBetween ? "with between" : "without between");
    }
}

void OffThreadTest::rowsReachTheCallerOnItsOwnThread() {
    dt::FakeRemote remote = Documents();
    OffThreadQuery query(remote);
    Rows rows;
    auto answer = query.SelectStream("SELECT docs", &rows);
    QVERIFY(answer != nullptr);
    QCOMPARE(rows.rows, 3);
    // The fake remote's rows must be delivered through OnRow on the thread that called
    // SelectStream.
    QVERIFY(rows.onThread == std::this_thread::get_id());
    QVERIFY(answer->ConfirmarAntecipada());
}

void OffThreadTest::aFailingTakerEndsTheTransfer() {
    dt::FakeRemote remote = Documents();
    OffThreadQuery query(remote);
    Rows rows;
    // The first OnRow throws. The result of SelectStream is discarded because only the row count
    // matters here.
    rows.fail = true;
    (void)query.SelectStream("SELECT docs", &rows);
    QCOMPARE(rows.rows, 1);  // nothing handed over after the failure, and no wait for it
}

void OffThreadTest::aTransportFailureDuringRowsIsThrownNotHung() {
    Broken broken;
    OffThreadQuery query(broken);
    Rows rows;
    // SelectStream must rethrow Broken's error even though a row had already been announced.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, query.SelectStream("SELECT docs", &rows));
    kqz::cloud::MemTable table{"t"};
    // SelectMemTable fails before any row, and it too must throw rather than return false.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, query.SelectMemTable("SELECT 1", table));
}

void OffThreadTest::aRefusedAddressNeverReachesTheServer() {
    dt::FakeRemote remote = Documents();
    OffThreadQuery query(remote);
    // After Refuse, SelectMemTable returns false, SelectStream returns nullptr and UltimoErro
    // holds the refusal text. An empty remote.sent shows that no query reached the remote.
    query.Refuse("Endereço inválido");
    kqz::cloud::MemTable table{"t"};
    QVERIFY(!query.SelectMemTable("SELECT docs", table));
    QVERIFY(query.SelectStream("SELECT docs") == nullptr);
    QCOMPARE(query.UltimoErro(), std::string("Endereço inválido"));
    QVERIFY(remote.sent.empty());
}

// QTEST_GUILESS_MAIN creates a QCoreApplication, which QTimer::singleShot needs for its event
// loop.
QTEST_GUILESS_MAIN(OffThreadTest)
#include "off_thread_test.moc"
