#include "store/card_store.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/log.h"
#include "platform/file_io.h"
#include "store/data_dir.h"
#include "store/doc_version.h"
#include "store/documents.h"
#include "store/json_dom.h"
#include "store/json_writer.h"
#include "store/unreadable.h"

namespace {

// Deeper documents go through the nlohmann path, which has its own bound.
constexpr size_t kDomMaxDepth = kMaxJsonDepth;

// "handoffs.json could not be read: <cause>", logged.
Error read_failure(const Error& cause) {
  bm_log(LogLevel::warn, "{} could not be read: {}", kHandoffsDocument, cause.message);
  return bm_errno_error(cause.code, "{} could not be read: {}", kHandoffsDocument, cause.message);
}

Status write_text(const std::string& text) {
  return bm_write_document_text(kHandoffsDocument, text);
}

bool replaced_by(const CardKey& key, const std::string_view* id, const std::string_view* mac,
                 bool received, const std::string_view* team_machine) {
  if (id == nullptr || *id != key.id || received != key.received) return false;
  if ((team_machine != nullptr) != key.team_machine.has_value()) return false;
  if (team_machine != nullptr && *team_machine != *key.team_machine) return false;
  if (!key.mac_name) return true;
  return (mac != nullptr ? *mac : std::string_view()) == *key.mac_name;
}

// How many entries a post keeps of each kind: the new card counts as one
// of its kind; the team's cards are counted apart from the rest.
struct KeptCounts {
  size_t own = 1, team = 0;
  explicit KeptCounts(const CardKey& card) {
    if (card.team_machine) own = 0, team = 1;
  }
  bool take(bool of_team, size_t keep) {
    size_t& count = of_team ? team : own;
    if (count >= (of_team ? kMaxStoredTeamCards : keep)) return false;
    ++count;
    return true;
  }
};

// The post through nlohmann: the document as bm_read_json_file reads it.
Status prepend_json(std::string_view text, const Json& card, const CardKey& replaced, size_t keep) {
  Json cards = Json::array();
  cards.push_back(card);
  std::optional<Json> stored = text.empty() ? std::nullopt : bm_parse_json_container(text);
  if (!(stored && stored->is_array()) && !bm_blank_document(text)) {
    // Replaced by a fresh list only once its bytes are kept aside.
    UnreadableRead unreadable = bm_note_unreadable(kHandoffsDocument, text);
    if (Status kept = unreadable.kept_aside(kHandoffsDocument); !kept) return kept;
  }
  if (stored && stored->is_array()) {
    KeptCounts counts(replaced);
    for (Json& entry : *stored) {
      const Json* id = bm_json_member(entry, "id");
      const Json* mac = bm_json_member(entry, "mac_name");
      const Json* team = bm_json_member(entry, kTeamMachine);
      std::string_view id_text, mac_text, team_text;
      if (id != nullptr && id->is_string()) id_text = id->get_ref<const std::string&>();
      if (mac != nullptr && mac->is_string()) mac_text = mac->get_ref<const std::string&>();
      if (team != nullptr && team->is_string()) team_text = team->get_ref<const std::string&>();
      bool of_team = team != nullptr && team->is_string();
      const Json* received = bm_json_member(entry, kReceivedFromPeer);
      if (replaced_by(replaced, id != nullptr && id->is_string() ? &id_text : nullptr,
                      mac != nullptr && mac->is_string() ? &mac_text : nullptr,
                      received != nullptr && received->is_boolean() && received->get<bool>(),
                      of_team ? &team_text : nullptr)) {
        continue;
      }
      if (!counts.take(of_team, keep)) continue;
      cards.push_back(std::move(entry));
    }
  }
  stored.reset();
  std::string out = bm_json_pretty(cards);
  out += '\n';
  return write_text(out);
}

const simdjson::dom::element* member(const DomMembers& members, std::string_view key) {
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const auto& m, std::string_view k) { return m.first < k; });
  return it == members.end() || it->first != key ? nullptr : &it->second;
}

const std::string_view* string_member(const DomMembers& members, std::string_view key,
                                      std::string_view* slot) {
  const simdjson::dom::element* value = member(members, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  *slot = bm_dom_as<std::string_view>(*value);
  return slot;
}

bool true_member(const DomMembers& members, std::string_view key) {
  const simdjson::dom::element* value = member(members, key);
  return value != nullptr && value->is_bool() && bm_dom_as<bool>(*value);
}

// A parser, the document it fills (sized with room for the document to
// grow by a few cards before they are allocated again) and the buffer the
// document's bytes are read into. While `parsed` is set, doc holds the
// parse of those bytes, and a list that finds the file unchanged uses it
// again instead of reading and parsing it.
struct Parsing {
  simdjson::dom::parser parser;
  simdjson::dom::document doc;
  size_t capacity = 0;
  std::string source;  // storage for a document's bytes
  size_t source_size = 0;
  bool parsed = false;
  std::optional<DocVersion> version;  // recorded only when settled
};

// Kept between calls: the parser asks for about 14 bytes of address space
// per byte of document (tape, structure indexes, strings), of which it
// touches little; made afresh for every call, these blocks and the
// document's bytes landed on different parts of the heap each time, and the
// resident size grew to ten times the document. A call made while another
// thread holds it makes its own.
constexpr size_t kMaxKeptBytes = size_t{64} << 20;

std::mutex g_scratch_mu;
std::unique_ptr<Parsing>& kept_parsing() {
  static auto* kept = new std::unique_ptr<Parsing>;  // lives to the exit
  return *kept;
}

std::unique_ptr<Parsing> take_parsing() {
  std::lock_guard lock(g_scratch_mu);
  if (kept_parsing()) return std::move(kept_parsing());
  return std::make_unique<Parsing>();
}

void give_back(std::unique_ptr<Parsing> parsing) {
  if (!parsing || parsing->capacity > kMaxKeptBytes || parsing->source.size() > kMaxKeptBytes) {
    return;
  }
  std::lock_guard lock(g_scratch_mu);
  if (!kept_parsing()) kept_parsing() = std::move(parsing);
}

bool parse(Parsing& p, const DocumentBytes& bytes, simdjson::dom::element* root) {
  p.parsed = false;
  // Grown by half again when too small, made smaller when far too large.
  if (p.capacity < bytes.size || (p.capacity > (size_t{1} << 20) && p.capacity / 4 > bytes.size)) {
    size_t capacity = std::max<size_t>(bytes.size + bytes.size / 2, 64 * 1024);
    p.capacity = 0;
    if (p.doc.allocate(capacity) != simdjson::SUCCESS ||
        p.parser.allocate(capacity, kDomMaxDepth) != simdjson::SUCCESS) {
      return false;
    }
    p.capacity = capacity;
  }
  return p.parser.parse_into_document(p.doc, bytes.data.data(), bytes.size, false).get(*root) ==
         simdjson::SUCCESS;
}

// Whether the file holds exactly the bytes p.doc was parsed from: by its
// version when one was recorded (settled), otherwise by reading and comparing
// it in blocks.
bool unchanged(Parsing& p) {
  if (!p.parsed) return false;
  Result<UniqueFd> fd = bm_platform_open_readonly(bm_data_path(kHandoffsDocument));
  if (!fd) return false;
  Result<FileInfo> info = bm_file_info(fd->get());
  if (!info || info->kind != FileKind::regular ||
      info->size != static_cast<int64_t>(p.source_size)) {
    return false;
  }
  DocVersion version = bm_doc_version_of(*info);
  bool settled = bm_doc_version_settled(version, time(nullptr));
  if (settled && p.version == version) return true;
  if (!bm_file_holds(fd->get(), std::string_view(p.source.data(), p.source_size))) return false;
  if (settled) p.version = version;
  return true;
}

struct ParsedCards {
  std::unique_ptr<Parsing> parsing = take_parsing();
  std::vector<simdjson::dom::element> entries;  // when parsed by simdjson
  Json json;                                    // otherwise
  ~ParsedCards() { give_back(std::move(parsing)); }
};

}  // namespace

Result<DocumentBytes> bm_card_store_load() {
  // The kept parse is given up: the kept buffer takes the bytes of the post.
  std::string buffer;
  {
    std::unique_ptr<Parsing> parsing = take_parsing();
    parsing->parsed = false;
    buffer = std::move(parsing->source);
    give_back(std::move(parsing));
  }
  Result<DocumentBytes> bytes =
      bm_read_document_bytes(kHandoffsDocument, simdjson::SIMDJSON_PADDING, std::move(buffer));
  if (!bytes) return read_failure(bytes.error());
  return bytes;
}

namespace {

// Text is handed to the file in pieces of about this size.
constexpr size_t kChunk = 256 * 1024;

// Writes the stored entries with card first, in the stored format, to fd
// through out. False when a write failed, or with *gave_up when a string is
// not written as nlohmann would (simdjson has checked the text is UTF-8, so
// this is not expected): the nlohmann path writes the document then.
bool write_prepended(simdjson::dom::array entries, const Json& card, const CardKey& replaced,
                     size_t keep, std::string& out, int fd, bool* gave_up) {
  out += "[\n  ";
  bm_json_append_at(out, card, 2, 1);
  KeptCounts counts(replaced);
  for (simdjson::dom::element entry : entries) {
    size_t mark = out.size();
    out += ",\n  ";
    bool written;
    if (entry.is_object()) {
      DomMembers members = bm_dom_sorted_members(bm_dom_as<simdjson::dom::object>(entry));
      std::string_view id, mac, team;
      const std::string_view* team_machine = string_member(members, kTeamMachine, &team);
      if (replaced_by(replaced, string_member(members, "id", &id),
                      string_member(members, "mac_name", &mac),
                      true_member(members, kReceivedFromPeer), team_machine) ||
          !counts.take(team_machine != nullptr, keep)) {
        out.resize(mark);
        continue;
      }
      // An object written member by member here, as bm_dom_append would.
      written = true;
      if (members.empty()) {
        out += "{}";
      } else {
        out += '{';
        for (size_t i = 0; i < members.size() && written; ++i) {
          out += i == 0 ? "\n    " : ",\n    ";
          written = bm_json_append_utf8_string(out, members[i].first);
          out += ": ";
          written = written && bm_dom_append(out, members[i].second, 2, 2);
        }
        out += "\n  }";
      }
    } else {
      if (!counts.take(false, keep)) {
        out.resize(mark);
        continue;
      }
      written = bm_dom_append(out, entry, 2, 1);
    }
    if (!written) {
      *gave_up = true;
      return false;
    }
    if (out.size() >= kChunk) {
      if (!bm_write_all(fd, out)) return false;  // errno tells why
      out.clear();
    }
  }
  out += "\n]\n";
  return bm_write_all(fd, out).ok();
}

}  // namespace

Status bm_card_store_prepend(DocumentBytes bytes, const Json& card, const CardKey& replaced,
                             size_t keep) {
  std::unique_ptr<Parsing> parsing = take_parsing();
  simdjson::dom::element root;
  bool by_simdjson = !bytes.absent && parse(*parsing, bytes, &root) && root.is_array();
  Status result;
  bool gave_up = !by_simdjson;
  if (by_simdjson) {
    std::string out;
    out.reserve(kChunk + kChunk / 4);
    auto entries = bm_dom_as<simdjson::dom::array>(root);
    result = bm_write_document_with(
        kHandoffsDocument,
        [&](int fd, bool* stop) {
          return write_prepended(entries, card, replaced, keep, out, fd, stop);
        },
        &gave_up);
  }
  if (gave_up) {
    result = prepend_json(bytes.absent ? std::string_view() : bytes.text(), card, replaced, keep);
  }
  // The file now holds other bytes: the buffer is kept as storage only.
  parsing->parsed = false;
  if (parsing->source.capacity() < bytes.data.capacity()) parsing->source = std::move(bytes.data);
  give_back(std::move(parsing));
  return result;
}

Result<StoredCards> bm_card_store_read() {
  StoredCards out;
  auto parsed = std::make_shared<ParsedCards>();
  Parsing& p = *parsed->parsing;
  simdjson::dom::element root;
  bool by_simdjson = false;
  DocumentBytes bytes;
  if (unchanged(p)) {
    root = p.doc.root();
    by_simdjson = true;
  } else {
    p.parsed = false;
    p.version.reset();
    Result<DocumentBytes> read =
        bm_read_document_bytes(kHandoffsDocument, simdjson::SIMDJSON_PADDING, std::move(p.source));
    if (!read) return read_failure(read.error());
    bytes = std::move(*read);
    if (bytes.absent) {
      p.source = std::move(bytes.data);
      return out;
    }
    by_simdjson = parse(p, bytes, &root) && root.is_array();
    if (by_simdjson) {
      p.source = std::move(bytes.data);
      p.source_size = bytes.size;
      p.parsed = true;
    }
  }
  static const char* const kFields[] = {"created_at", "id",         "mac_name",       "to_agent",
                                        "from_agent", kTeamMachine, kReceivedFromPeer};
  if (by_simdjson) {
    size_t index = 0;
    for (simdjson::dom::element entry : bm_dom_as<simdjson::dom::array>(root)) {
      if (entry.is_object()) {
        StoredCard card{Json::object(), index};
        // Of a repeated key the last one counts, as in nlohmann's parse.
        for (simdjson::dom::key_value_pair member : bm_dom_as<simdjson::dom::object>(entry)) {
          for (const char* field : kFields) {
            if (member.key == field) card.fields[field] = bm_dom_to_json(member.value);
          }
        }
        out.cards.push_back(std::move(card));
      }
      parsed->entries.push_back(entry);
      ++index;
    }
    out.entries = index;
  } else if (std::optional<Json> value = bm_parse_json_container(bytes.text());
             !(value && value->is_array())) {
    // No cards; a document that does not parse has its bytes kept aside
    // (and is logged) now, before anything can replace it.
    if (!bm_blank_document(bytes.text())) (void)bm_note_unreadable(kHandoffsDocument, bytes.text());
  } else {
    parsed->json = std::move(*value);
    out.entries = parsed->json.size();
    for (size_t index = 0; index < parsed->json.size(); ++index) {
      const Json& entry = parsed->json[index];
      if (!entry.is_object()) continue;
      StoredCard card{Json::object(), index};
      for (const char* field : kFields) {
        if (const Json* v = bm_json_member(entry, field)) card.fields[field] = *v;
      }
      out.cards.push_back(std::move(card));
    }
  }
  out.doc = std::move(parsed);
  return out;
}

Json bm_card_store_card(const StoredCards& stored, const StoredCard& card) {
  return bm_card_store_entry(stored, card.index);
}

Json bm_card_store_entry(const StoredCards& stored, size_t index) {
  const auto* parsed = static_cast<const ParsedCards*>(stored.doc.get());
  if (parsed == nullptr) return Json();
  if (index < parsed->entries.size()) return bm_dom_to_json(parsed->entries[index]);
  if (parsed->json.is_array() && index < parsed->json.size()) return parsed->json[index];
  return Json();
}
