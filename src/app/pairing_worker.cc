#include "app/pairing_worker.h"

#include <glib.h>

#include "app/pairing.h"

// The job is shared by the worker thread (which fills in `line`) and the
// main-loop callback that delivers it; `delivered`, `cancelled` and `done`
// are only touched on the main thread. The hand-over through g_idle_add
// orders the worker's writes before the callback's reads.
struct PairingWorker::Job {
  std::string host;
  std::string token;
  bool allow_plain = false;
  std::string line;
  Done done;
  bool delivered = false;
  bool cancelled = false;
};

namespace {

gboolean deliver(gpointer data) {
  auto& job = *static_cast<std::shared_ptr<PairingWorker::Job>*>(data);
  job->delivered = true;
  if (!job->cancelled && job->done) job->done(job->line);
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) {
  delete static_cast<std::shared_ptr<PairingWorker::Job>*>(data);
}

}  // namespace

PairingWorker::~PairingWorker() {
  if (job_) job_->cancelled = true;
  if (thread_.joinable()) thread_.join();
}

bool PairingWorker::busy() const {
  return job_ != nullptr && !job_->delivered;
}

bool PairingWorker::start(const std::string& host, const std::string& token, bool allow_plain,
                          Done done) {
  if (busy()) return false;
  // The previous worker has delivered its result, so it has ended or is
  // about to.
  if (thread_.joinable()) thread_.join();
  job_ = std::make_shared<Job>();
  job_->host = host;
  job_->token = token;
  job_->allow_plain = allow_plain;
  job_->done = std::move(done);
  thread_ = std::thread([job = job_] {
    job->line = bm_save_pairing(job->host, job->token, job->allow_plain);
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, deliver, new std::shared_ptr<Job>(job), free_job);
  });
  return true;
}
