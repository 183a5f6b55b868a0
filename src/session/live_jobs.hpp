#pragma once

#include <memory>
#include <string>

#include "core/network.hpp"
#include "services/update.hpp"
#include "session/job_crew.hpp"
#include "session/loop.hpp"
#include "session/rules.hpp"

namespace quorvel {

/// The session's background jobs, each on a thread of `crew` that holds only copies and the
/// shared mailbox and sends one value. A job whose thread cannot start is reported to the loop
/// as an `unstarted_msg` instead.
class live_jobs final : public jobs {
 public:
  live_jobs(std::shared_ptr<box> b, network net, std::string location, std::string exe,
            job_crew& crew);

  void scan() override;
  void weather() override;
  void check() override;
  void stage(const release& r) override;

 private:
  void start(job_kind which, std::function<void()> job);

  std::shared_ptr<box> box_;
  network net_;
  std::string location_;
  std::string exe_;
  job_crew& crew_;
};

}  // namespace quorvel
