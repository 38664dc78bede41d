#pragma once
// "Save Pairing" off the GTK main thread: checking the peer (reaching it,
// proving its key, trying the token) can take up to about 12 seconds when
// it does not answer, so bm_save_pairing runs on a worker thread and its
// line for the user comes back on the main loop. One save at a time, so a
// slow earlier save can never overwrite a later one.

#include <functional>
#include <memory>
#include <string>
#include <thread>

class PairingWorker {
 public:
  using Done = std::function<void(const std::string& line)>;

  PairingWorker() = default;
  // Waits for a save still running (its result is then dropped, not shown).
  ~PairingWorker();
  PairingWorker(const PairingWorker&) = delete;
  PairingWorker& operator=(const PairingWorker&) = delete;

  // Whether a save has started whose result has not been delivered yet.
  bool busy() const;

  // Saves host and token (as bm_save_pairing does, plain HTTP accepted only
  // with allow_plain) on a worker thread; done runs on the thread of the
  // default GLib main context with the line for the user. false, starting
  // nothing, while busy(). Main thread only.
  bool start(const std::string& host, const std::string& token, bool allow_plain, Done done);

  struct Job;  // one save, shared with the worker thread

 private:
  std::shared_ptr<Job> job_;
  std::thread thread_;
};
