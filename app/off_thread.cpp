/*
 * Runs blocking remote queries on a worker thread while the calling thread keeps handling events
 * other than user input, and rethrows the worker's exception on the caller. OffThreadQuery wraps
 * another ConsultaRemota and sends each query through RunOffThread. For answers streamed with a
 * row callback, a RowRelay carries the rows across, and RunOffThread's polling callback delivers
 * them on the calling thread.
 */
#include "app/off_thread.hpp"

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "download/row_relay.hpp"

namespace kqz::app {

void RunOffThread(const std::function<void()>& job, const std::function<bool()>& between) {
    // Set only by the worker and read only after join, so the two threads never touch it at once.
    std::exception_ptr failure;
    const auto guarded = [&] {
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    // With `between` the thread polls; without it a nested loop waits until the worker posts quit.
    // The post is queued on this thread, so a job that ends before exec starts still leaves the
    // quit waiting in the queue.
    if (between) {
        std::thread worker(guarded);
        while (between()) {
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        }
        worker.join();
    } else {
        QEventLoop wait;
        std::thread worker([&] {
            guarded();
            QMetaObject::invokeMethod(&wait, &QEventLoop::quit, Qt::QueuedConnection);
        });
        wait.exec(QEventLoop::ExcludeUserInputEvents);
        worker.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool OffThreadQuery::SelectMemTable(const std::string& sql, cloud::MemTable& target) {
    // A refusal fails the query without running a thread or reaching `inner_`.
    if (!refusal_.empty()) {
        return false;
    }
    bool loaded = false;
    RunOffThread([&] { loaded = inner_.SelectMemTable(sql, target); });
    return loaded;
}

std::unique_ptr<download::RespostaGrande> OffThreadQuery::SelectStream(const std::string& sql,
                                                                       cloud::EarlyRows* aoChegar) {
    if (!refusal_.empty()) {
        return nullptr;
    }
    std::unique_ptr<download::RespostaGrande> answer;
    if (aoChegar == nullptr) {
        RunOffThread([&] { answer = inner_.SelectStream(sql); });
        return answer;
    }
    // The rows reach `aoChegar` on this thread, which writes and paints,
    // while the answer still arrives on the other.
    auto relay = std::make_unique<download::RowRelay>(*aoChegar);
    RunOffThread(
        [&] {
            // The destructor finishes the relay even when SelectStream throws. Deliver depends on
            // this to stop the polling loop.
            struct Finish {
                download::RowRelay& relay;
                ~Finish() { relay.Finish(); }
            } finish{*relay};
            answer = inner_.SelectStream(sql, relay.get());
        },
        [&] { return relay->Deliver(std::chrono::milliseconds(20)); });
    return download::WithRelay(std::move(answer), std::move(relay));
}

std::string OffThreadQuery::UltimoErro() const {
    return refusal_.empty() ? inner_.UltimoErro() : refusal_;
}

}  // namespace kqz::app
