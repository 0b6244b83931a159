#pragma once

// Remote queries wait off the window's thread: the window keeps painting and
// its timers run while an answer comes, and the user's clicks and keys wait
// until it is there (they then find the running job's controls disabled).

#include <functional>
#include <memory>
#include <string>

#include "download/remote.hpp"

namespace kqz::app {

// Runs `job` on a thread of its own and returns once it ended, letting this
// thread's events run meanwhile, user input excepted. What `job` throws is
// thrown here, on the calling thread. With `between`, this thread calls it
// over and over instead of sleeping in the event loop, running events after
// each call, until it answers false; it must return within a few
// milliseconds and answer false once `job` has ended.
void RunOffThread(const std::function<void()>& job, const std::function<bool()>& between = {});

// The jobs' way to the server from a window: each query of `inner` runs
// through RunOffThread; an answer read row by row while it arrives has its
// rows handed to the job on the calling thread.
class OffThreadQuery final : public download::ConsultaRemota {
  public:
    explicit OffThreadQuery(download::ConsultaRemota& inner) : inner_(inner) {}

    // With a reason, every query fails at once without reaching the server,
    // and UltimoErro() gives the reason (a server address that is no address).
    void Refuse(std::string reason) { refusal_ = std::move(reason); }

    bool SelectMemTable(const std::string& sql, cloud::MemTable& target) override;
    std::unique_ptr<download::RespostaGrande> SelectStream(const std::string& sql,
                                                           cloud::EarlyRows* aoChegar = nullptr) override;
    std::string UltimoErro() const override;

  private:
    download::ConsultaRemota& inner_;
    std::string refusal_;
};

}  // namespace kqz::app
