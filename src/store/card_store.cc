#include "store/card_store.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <cstring>

#include "store/documents.h"
#include "store/json_dom.h"
#include "store/json_writer.h"
#include "store/log.h"

namespace {

// Deeper documents go through the nlohmann path, which has its own bound.
constexpr size_t kDomMaxDepth = kMaxJsonDepth;

std::optional<std::string> read_failure(const DocumentBytes& bytes) {
  std::string why = bytes.error != 0 ? std::strerror(bytes.error) : "short read";
  bm_log(LogLevel::warn, "{} could not be read: {}", kHandoffsDocument, why);
  return fmt::format("{} could not be read: {}", kHandoffsDocument, why);
}

std::string write_text(const std::string& text) {
  return bm_write_document_text(kHandoffsDocument, text);
}

bool replaced_by(const CardKey& key, const std::string_view* id, const std::string_view* mac) {
  if (id == nullptr || *id != key.id) return false;
  if (!key.mac_name) return true;
  return (mac != nullptr ? *mac : std::string_view()) == *key.mac_name;
}

// The post through nlohmann: the document as bm_read_json_file reads it.
std::string prepend_json(std::string_view text, const Json& card, const CardKey& replaced,
                         size_t keep) {
  Json cards = Json::array();
  cards.push_back(card);
  std::optional<Json> stored = text.empty() ? std::nullopt : bm_parse_json_container(text);
  if (stored && stored->is_array()) {
    for (Json& entry : *stored) {
      if (cards.size() >= keep) break;
      const Json* id = bm_json_member(entry, "id");
      const Json* mac = bm_json_member(entry, "mac_name");
      std::string_view id_text, mac_text;
      if (id != nullptr && id->is_string()) id_text = id->get_ref<const std::string&>();
      if (mac != nullptr && mac->is_string()) mac_text = mac->get_ref<const std::string&>();
      if (replaced_by(replaced, id != nullptr && id->is_string() ? &id_text : nullptr,
                      mac != nullptr && mac->is_string() ? &mac_text : nullptr)) {
        continue;
      }
      cards.push_back(std::move(entry));
    }
  }
  stored.reset();
  std::string out = bm_json_pretty(cards);
  out += '\n';
  return write_text(out);
}

const std::string_view* string_member(const DomMembers& members, std::string_view key,
                                      std::string_view* slot) {
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const auto& m, std::string_view k) { return m.first < k; });
  if (it == members.end() || it->first != key || !it->second.is_string()) return nullptr;
  *slot = bm_dom_as<std::string_view>(it->second);
  return slot;
}

bool parse(simdjson::dom::parser& parser, const DocumentBytes& bytes,
           simdjson::dom::element* root) {
  if (parser.allocate(bytes.size, kDomMaxDepth) != simdjson::SUCCESS) return false;
  return parser.parse(bytes.data.data(), bytes.size, false).get(*root) == simdjson::SUCCESS;
}

struct ParsedCards {
  simdjson::dom::parser parser;
  std::vector<simdjson::dom::element> entries;  // when parsed by simdjson
  Json json;                                    // otherwise
};

}  // namespace

std::optional<std::string> bm_card_store_load(DocumentBytes* out) {
  *out = bm_read_document_bytes(kHandoffsDocument, simdjson::SIMDJSON_PADDING);
  if (out->status == DocumentBytes::Status::failed) return read_failure(*out);
  return std::nullopt;
}

std::string bm_card_store_prepend(DocumentBytes bytes, const Json& card, const CardKey& replaced,
                                  size_t keep) {
  if (bytes.status != DocumentBytes::Status::ok) return prepend_json({}, card, replaced, keep);

  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (!parse(parser, bytes, &root) || !root.is_array()) {
    return prepend_json(bytes.text(), card, replaced, keep);
  }
  std::string out;
  out.reserve(bytes.size + 4096);
  out += "[\n  ";
  bm_json_append_at(out, card, 2, 1);
  size_t kept = 1;
  for (simdjson::dom::element entry : bm_dom_as<simdjson::dom::array>(root)) {
    if (kept >= keep) break;
    size_t mark = out.size();
    out += ",\n  ";
    bool written;
    if (entry.is_object()) {
      DomMembers members = bm_dom_sorted_members(bm_dom_as<simdjson::dom::object>(entry));
      std::string_view id, mac;
      if (replaced_by(replaced, string_member(members, "id", &id),
                      string_member(members, "mac_name", &mac))) {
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
      written = bm_dom_append(out, entry, 2, 1);
    }
    // simdjson has checked the text is UTF-8; should a string still not be
    // written as nlohmann would, nlohmann writes the whole document.
    if (!written) return prepend_json(bytes.text(), card, replaced, keep);
    ++kept;
  }
  out += "\n]\n";
  bytes = DocumentBytes();
  return write_text(out);
}

std::optional<std::string> bm_card_store_read(StoredCards* out) {
  *out = StoredCards();
  DocumentBytes bytes = bm_read_document_bytes(kHandoffsDocument, simdjson::SIMDJSON_PADDING);
  if (bytes.status == DocumentBytes::Status::failed) return read_failure(bytes);
  if (bytes.status == DocumentBytes::Status::absent) return std::nullopt;

  auto parsed = std::make_shared<ParsedCards>();
  simdjson::dom::element root;
  static const char* const kFields[] = {"created_at", "id", "mac_name", "to_agent"};
  if (parse(parsed->parser, bytes, &root) && root.is_array()) {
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
        out->cards.push_back(std::move(card));
      }
      parsed->entries.push_back(entry);
      ++index;
    }
  } else if (std::optional<Json> value = bm_parse_json_container(bytes.text());
             value && value->is_array()) {
    parsed->json = std::move(*value);
    for (size_t index = 0; index < parsed->json.size(); ++index) {
      const Json& entry = parsed->json[index];
      if (!entry.is_object()) continue;
      StoredCard card{Json::object(), index};
      for (const char* field : kFields) {
        if (const Json* v = bm_json_member(entry, field)) card.fields[field] = *v;
      }
      out->cards.push_back(std::move(card));
    }
  }
  out->doc = std::move(parsed);
  return std::nullopt;
}

Json bm_card_store_card(const StoredCards& stored, const StoredCard& card) {
  const auto* parsed = static_cast<const ParsedCards*>(stored.doc.get());
  if (parsed == nullptr) return Json();
  if (card.index < parsed->entries.size()) return bm_dom_to_json(parsed->entries[card.index]);
  if (parsed->json.is_array() && card.index < parsed->json.size()) return parsed->json[card.index];
  return Json();
}
