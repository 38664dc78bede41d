#pragma once
// Answers kept while the document they were made from stays as it was.
//
// Some answers cost a whole document's parse under the state lock, which
// every request would otherwise queue on, and are asked for far more often
// than the document changes (the card list, by peers and dashboards). The
// route that makes such an answer keeps it here; the same route, asked
// again, and the event loop's answers from memory (http/router.h) give it
// again without reading the document.
//
// Invariants: a kept answer is given only while its document has the
// version it had when the answer began to be made (where it is, and its
// version: store/doc_version.h), and only if that version had already
// settled then (unchanged for more than a second: file times are coarser
// than writes can be). An answer its route says is not whole (the document
// could not be read), or made while the document could not be examined,
// is never kept. A missing document is a version of its own. Safe to use from several threads at
// once: the pool's threads make answers, the loops find them.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/doc_version.h"

class AnswerCache {
 public:
  // For the document of this name in the data directory.
  explicit AnswerCache(std::string document) : document_(std::move(document)) {}
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  // What a route made: the body, and whether it may be kept.
  struct Made {
    std::shared_ptr<const std::string> body;
    bool keep = false;
  };

  // The kept body while the document is as it was; nullptr otherwise.
  // Looks at the document's version only, never at its bytes.
  std::shared_ptr<const std::string> find();
  // The kept body, or the one make() makes now (kept when it may be).
  std::shared_ptr<const std::string> get(const std::function<Made()>& make);

 private:
  struct Key {
    std::string path;
    DocVersion version;
    bool operator==(const Key&) const = default;
  };

  std::string document_;
  std::mutex mu_;
  std::optional<Key> key_;                   // guarded by mu_
  std::shared_ptr<const std::string> body_;  // guarded by mu_
};
