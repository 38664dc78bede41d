#include "store/json_dom.h"

#include <algorithm>

#include "store/json_writer.h"

DomMembers bm_dom_sorted_members(simdjson::dom::object object) {
  DomMembers members;
  members.reserve(object.size());
  for (simdjson::dom::key_value_pair member : object)
    members.emplace_back(member.key, member.value);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of equal keys, in document order after the stable sort, keep the last.
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    members[kept++] = members[i];
  }
  members.resize(kept);
  return members;
}

bool bm_dom_append(std::string& out, simdjson::dom::element value, int indent, int level) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::OBJECT: {
      DomMembers members = bm_dom_sorted_members(bm_dom_as<simdjson::dom::object>(value));
      if (members.empty()) {
        out += "{}";
        return true;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) bm_json_newline_indent(out, indent, level + 1);
        if (!bm_json_append_utf8_string(out, key)) return false;
        out += indent >= 0 ? ": " : ":";
        if (!bm_dom_append(out, member, indent, level + 1)) return false;
      }
      if (indent >= 0) bm_json_newline_indent(out, indent, level);
      out += '}';
      return true;
    }
    case element_type::ARRAY: {
      simdjson::dom::array array = bm_dom_as<simdjson::dom::array>(value);
      if (array.size() == 0) {
        out += "[]";
        return true;
      }
      out += '[';
      bool first = true;
      for (simdjson::dom::element element : array) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) bm_json_newline_indent(out, indent, level + 1);
        if (!bm_dom_append(out, element, indent, level + 1)) return false;
      }
      if (indent >= 0) bm_json_newline_indent(out, indent, level);
      out += ']';
      return true;
    }
    case element_type::STRING:
      return bm_json_append_utf8_string(out, bm_dom_as<std::string_view>(value));
    case element_type::INT64:
      bm_json_append_integer(out, bm_dom_as<int64_t>(value));
      return true;
    case element_type::UINT64:
      bm_json_append_integer(out, bm_dom_as<uint64_t>(value));
      return true;
    case element_type::DOUBLE:
      out += Json(bm_dom_as<double>(value)).dump();
      return true;
    case element_type::BOOL:
      out += bm_dom_as<bool>(value) ? "true" : "false";
      return true;
    case element_type::NULL_VALUE:
      out += "null";
      return true;
  }
  return false;
}

Json bm_dom_to_json(simdjson::dom::element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::OBJECT: {
      Json object = Json::object();
      for (simdjson::dom::key_value_pair member : bm_dom_as<simdjson::dom::object>(value)) {
        object[std::string(member.key)] = bm_dom_to_json(member.value);
      }
      return object;
    }
    case element_type::ARRAY: {
      Json array = Json::array();
      for (simdjson::dom::element element : bm_dom_as<simdjson::dom::array>(value)) {
        array.push_back(bm_dom_to_json(element));
      }
      return array;
    }
    case element_type::STRING:
      return Json(std::string(bm_dom_as<std::string_view>(value)));
    case element_type::INT64: {
      int64_t n = bm_dom_as<int64_t>(value);
      if (n >= 0) return Json(static_cast<uint64_t>(n));
      return Json(n);
    }
    case element_type::UINT64:
      return Json(bm_dom_as<uint64_t>(value));
    case element_type::DOUBLE:
      return Json(bm_dom_as<double>(value));
    case element_type::BOOL:
      return Json(bm_dom_as<bool>(value));
    case element_type::NULL_VALUE:
      return Json(nullptr);
  }
  return Json();
}
