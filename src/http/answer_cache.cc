#include "http/answer_cache.h"

#include "base/clock.h"
#include "store/data_dir.h"

namespace {

// A document's version as the cache keys it, and whether it had settled.
// The one place that knows how a document's change is seen.
struct Seen {
  DocVersion version;
  bool settled;
};

Seen see(const std::string& path) {
  Result<DocVersion> version = bm_doc_version(path);
  if (!version) return {DocVersion{}, false};  // cannot be examined: nothing kept
  return {*version, bm_doc_version_settled(*version, bm_unix_now())};
}

// Where the document is, without creating the data directory (which costs
// system calls of its own on every look).
std::string path_of(const std::string& document) {
  return bm_data_dir_location() + "/" + document;
}

}  // namespace

std::shared_ptr<const std::string> AnswerCache::find() {
  std::string path = path_of(document_);
  Seen seen = see(path);
  if (!seen.settled) return nullptr;
  std::lock_guard lock(mu_);
  if (!body_ || key_ != Key{path, seen.version}) return nullptr;
  return body_;
}

std::shared_ptr<const std::string> AnswerCache::get(const std::function<Made()>& make) {
  std::string path = path_of(document_);
  // Seen before the answer is made: a change while it is made leaves the
  // answer under the older version, which the next look no longer finds.
  Seen seen = see(path);
  Key key{path, seen.version};
  {
    std::lock_guard lock(mu_);
    if (seen.settled && body_ && key_ == key) return body_;
  }
  Made made = make();
  if (!made.keep) return made.body;  // the next request tries the document again
  std::lock_guard lock(mu_);
  if (seen.settled) {
    key_ = std::move(key);
    body_ = made.body;
  } else {
    key_.reset();
    body_.reset();
  }
  return made.body;
}
