#include "blackboard/redact.h"

// Redaction in two steps. One pass over the text finds every occurrence of
// the literal texts that each rule's matches must contain (a prefix, or a
// word at a fixed distance from the match's start). Then, rule after rule
// on the running result, the rule's expression is tried anchored at those
// places only, earliest first, skipping places inside a match already
// taken: the same leftmost, non-overlapping matches a scan of the whole
// text would find, for a fraction of the work. Ordinary text holds few
// such places, so it costs little more than the one pass.
//
// A replacement can neither create nor extend an occurrence of a literal
// (the marker holds none that can start a match, and its brackets are no
// rule's characters), so the places found at the start stay valid: after a
// rule's replacements, the places of the later rules are moved by the
// change in length, and those inside a replaced stretch are dropped.

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kMarker = "[REDACTED_SECRET]";

// ASCII only, whatever the process's locale.
bool is_upper(unsigned char ch) {
  return ch >= 'A' && ch <= 'Z';
}
bool is_lower(unsigned char ch) {
  return ch >= 'a' && ch <= 'z';
}
bool is_digit(unsigned char ch) {
  return ch >= '0' && ch <= '9';
}
bool is_alnum(unsigned char ch) {
  return is_upper(ch) || is_lower(ch) || is_digit(ch);
}
unsigned char to_lower(unsigned char ch) {
  return is_upper(ch) ? ch + ('a' - 'A') : ch;
}
unsigned char to_upper(unsigned char ch) {
  return is_lower(ch) ? ch - ('a' - 'A') : ch;
}

// How a rule's matches are found at a place.
enum class Kind {
  expression,   // the expression, anchored at the place plus each offset
  private_key,  // a key block from its BEGIN line, or the lines before a lone END line
  aws_key_id,   // exactly 20 characters, not inside a longer run of letters and digits
};

struct Rule {
  const char* pattern;  // RE2 syntax, matched anchored at a start; "" for aws_key_id
  // Every match contains one of these at one of the offsets below from its
  // start.
  std::vector<std::string> literals;
  // Where a match may start, relative to a literal, earliest first.
  std::vector<int> offsets = {0};
  bool literals_any_case = false;  // ASCII letters of the literals in any case
  bool keep_first_group = false;   // group 1 stays; the rest of the match is replaced
  Kind kind = Kind::expression;
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> kRules = {
      // The seven rules, in their order. An OpenAI-style key after "Bearer "
      // is taken by its own rule first, leaving "Bearer [REDACTED_SECRET]".
      {R"((sk|rk|pk)_(live|test)_[A-Za-z0-9]{12,})", {"_live_", "_test_"}, {-2}},
      {R"(sk-(proj-|ant-)?[A-Za-z0-9_-]{18,})", {"sk-"}},
      {R"(gh[pousr]_[A-Za-z0-9]{18,})", {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}},
      {R"(github_pat_[A-Za-z0-9_]{18,})", {"github_pat_"}},
      {R"(AIza[A-Za-z0-9_-]{28,})", {"AIza"}},
      {R"(xox[baprs]-[A-Za-z0-9-]{14,})", {"xoxb-", "xoxa-", "xoxp-", "xoxr-", "xoxs-"}},
      {R"(Bearer[\t\n\v\f\r ]+[A-Za-z0-9._~+/=-]{22,})", {"Bearer"}},
      // The value of an AWS secret access key assignment
      // (AWS_SECRET_ACCESS_KEY=..., aws_secret_access_key = ... in a
      // credentials file, "SecretAccessKey": "..." in a CLI answer). Such a
      // key is 40 characters of base64 with no prefix of its own, so only
      // the name it is assigned to tells it apart. The name and the
      // separator stay. Case-insensitive matching also folds U+017F (long
      // s) to s, hence the second literal; "aws" and "_" may precede
      // "secret", up to five bytes before it.
      {.pattern =
           R"(((?i:(?:aws_?)?secret_?access_?key)["']?[\t ]*[:=][\t ]*["']?)[A-Za-z0-9/+=]{40,})",
       .literals = {"secret",
                    "\xC5\xBF"
                    "ecret"},
       .offsets = {-5, -4, -3, 0},
       .literals_any_case = true,
       .keep_first_group = true},
      // JSON Web Tokens: a header that is a JSON object (base64url of '{"'
      // is "eyJ"; the shortest real header, {"alg":"none"}, has 16
      // characters after it), a payload of 2 or more characters, and a
      // signature that is empty for unsigned tokens.
      {R"(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{2,}\.[A-Za-z0-9_-]*)", {"eyJ"}},
      // Google OAuth access tokens (usually well over 100 characters; dots
      // appear, as in "ya29.c." of service accounts) and refresh tokens.
      {R"(ya29\.[A-Za-z0-9_.-]{20,})", {"ya29."}},
      {R"(1//0[A-Za-z0-9_-]{30,})", {"1//0"}},
      // GitLab's token prefixes; the random part has 20 characters or more,
      // and the newer routable tokens carry dots.
      {R"(gl(?:pat|oas|dt|rt|rtr|cbt|ptt|ft|imt|agent|soat|ffct|wt)-[A-Za-z0-9_.-]{20,})",
       {"glpat-", "gloas-", "gldt-", "glrt-", "glrtr-", "glcbt-", "glptt-", "glft-", "glimt-",
        "glagent-", "glsoat-", "glffct-", "glwt-"}},
      // npm access tokens: 36 characters of base62 (30 random, 6 checksum).
      {R"(npm_[A-Za-z0-9]{36,})", {"npm_"}},
      // Hugging Face tokens: 34 letters as issued; digits are admitted.
      {R"(hf_[A-Za-z0-9]{34,})", {"hf_"}},
      // PEM private keys (PKCS #1 and #8, EC, DSA, OpenSSH, encrypted) and
      // PGP secret key blocks, BEGIN line to END line or to the end of the
      // text.
      {.pattern =
           R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----(?s:.*?)(?:-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|\z))",
       .literals = {"-----BEGIN ", "-----END "},
       .kind = Kind::private_key},
      // AWS access key ids of the kinds that sign requests: long-term
      // (AKIA), temporary (ASIA), service bearer (ABIA), context (ACCA).
      // Last, because its edges depend on the neighbouring characters,
      // which no later rule may change.
      {.pattern = "", .literals = {"AKIA", "ASIA", "ABIA", "ACCA"}, .kind = Kind::aws_key_id},
  };
  return kRules;
}

// An END line of a private key block, for the lines that precede it when
// the text holds no BEGIN line (a file tail that starts inside a key).
constexpr const char* kKeyEndLine = R"(-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)";

// The block filter below lets a block of text through when it holds one of
// these bytes, one of these pairs, or "cr" in any case. Every literal holds
// one of them; pairs rather than single letters keep key material and
// identifiers, which hold every letter, from passing every block.
constexpr std::string_view kAnchorBytes = "_-/";
constexpr std::array<std::string_view, 8> kAnchorPairs = {"AI", "Be", "yJ", "9.",
                                                          "AK", "AS", "AB", "AC"};

// Where the first anchor of a literal starts, or npos.
size_t first_anchor(std::string_view literal, bool any_case) {
  size_t at = literal.find_first_of(kAnchorBytes);
  for (std::string_view pair : kAnchorPairs) at = std::min(at, literal.find(pair));
  if (any_case) {
    std::string low(literal);
    for (char& ch : low) ch = static_cast<char>(to_lower(static_cast<unsigned char>(ch)));
    at = std::min(at, low.find("cr"));
  }
  return at;
}

struct Literal {
  std::string text;
  uint8_t rule;
  bool any_case;
};

struct Compiled {
  std::vector<std::unique_ptr<RE2>> re;  // one per rule; nullptr when it has none or failed
  std::unique_ptr<RE2> key_end;
  std::vector<Literal> literals;
  // Which literals start with a byte (indexes into literals).
  std::array<std::vector<uint8_t>, 256> by_first;
  // Nonzero for the two-byte starts of the literals (first byte low).
  std::array<uint8_t, 65536> pairs{};

  Compiled() {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    const std::vector<Rule>& all = rules();
    for (size_t r = 0; r < all.size(); ++r) {
      const Rule& rule = all[r];
      std::unique_ptr<RE2> compiled;
      if (rule.pattern[0] != '\0') {
        compiled = std::make_unique<RE2>(rule.pattern, options);
        if (!compiled->ok()) compiled.reset();  // a rule that fails to compile is skipped
      }
      re.push_back(std::move(compiled));
      for (const std::string& text : rule.literals) {
        literals.push_back({text, static_cast<uint8_t>(r), rule.literals_any_case});
      }
    }
    key_end = std::make_unique<RE2>(kKeyEndLine, options);
    for (const Literal& l : literals) {
      size_t at = first_anchor(l.text, l.any_case);
      if (at == std::string::npos) {
        block_filter = false;
      } else {
        anchor_reach = std::max(anchor_reach, at);
      }
    }
    for (size_t i = 0; i < literals.size(); ++i) {
      const Literal& l = literals[i];
      for (unsigned char a : variants(l, 0)) {
        by_first[a].push_back(static_cast<uint8_t>(i));
        for (unsigned char b : variants(l, 1)) {
          pairs[a | (b << 8)] = 1;
        }
      }
    }
  }

  // Bytes of which every literal holds one (or, when it matches in any
  // case, the pair "cr"), and the largest distance from a literal's start
  // to the first of them. Blocks of text without any are skipped whole.
  bool block_filter = true;
  size_t anchor_reach = 0;

  static std::vector<unsigned char> variants(const Literal& l, size_t i) {
    unsigned char c = static_cast<unsigned char>(l.text[i]);
    if (!l.any_case || to_lower(c) == to_upper(c)) return {c};
    return {to_lower(c), to_upper(c)};
  }
};

const Compiled& compiled() {
  static const Compiled c;  // thread-safe one-time initialisation
  return c;
}

bool literal_at(std::string_view text, size_t i, const Literal& l) {
  if (text.size() - i < l.text.size()) return false;
  for (size_t k = 0; k < l.text.size(); ++k) {
    unsigned char a = static_cast<unsigned char>(text[i + k]);
    unsigned char b = static_cast<unsigned char>(l.text[k]);
    if (a != b && !(l.any_case && to_lower(a) == to_lower(b))) return false;
  }
  return true;
}

typedef unsigned char Bytes16 __attribute__((vector_size(16)));

template <size_t... I>
auto anchor_byte_hits(Bytes16 v, std::index_sequence<I...>) {
  return ((v == static_cast<unsigned char>(kAnchorBytes[I])) | ...);
}

template <size_t... I>
auto anchor_pair_hits(Bytes16 v, Bytes16 next, std::index_sequence<I...>) {
  return (((v == static_cast<unsigned char>(kAnchorPairs[I][0])) &
           (next == static_cast<unsigned char>(kAnchorPairs[I][1]))) |
          ...);
}

// Whether the 16 bytes at p (with one more readable after them) hold an
// anchor. Portable vector code: SSE2 on x86-64, NEON on ARM.
bool block_has_anchor(const unsigned char* p) {
  Bytes16 v, next;
  std::memcpy(&v, p, 16);
  std::memcpy(&next, p + 1, 16);
  auto hits = anchor_byte_hits(v, std::make_index_sequence<kAnchorBytes.size()>()) |
              anchor_pair_hits(v, next, std::make_index_sequence<kAnchorPairs.size()>()) |
              (((v | 0x20) == 'c') & ((next | 0x20) == 'r'));
  uint64_t halves[2];
  std::memcpy(halves, &hits, 16);
  return (halves[0] | halves[1]) != 0;
}

// One occurrence of a literal in the current text.
struct Place {
  size_t pos;
  uint8_t literal;
};

// A match: [start, end) is taken; [from, end) becomes the marker.
struct Match {
  size_t start, from, end;
};

// Every occurrence of every literal, grouped by rule, in text order. The
// exact test (a literal's first two bytes, then the literal) runs only near
// the blocks that the block filter lets through.
std::vector<std::vector<Place>> find_places(std::string_view text, const Compiled& c) {
  std::vector<std::vector<Place>> places(rules().size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t done = 0;  // every start before this has been tested
  auto test = [&](size_t from, size_t to) {
    size_t i = std::max(from, done);
    size_t end = std::min(to, n - 1);  // the last byte starts no literal
    done = std::max(done, to);
    if (i >= end) return;
    // Locals, so the loop keeps them in registers across the calls below.
    const unsigned char* bytes = p;
    const uint8_t* pairs = c.pairs.data();
    unsigned first = bytes[i];
    for (; i < end; ++i) {
      unsigned second = bytes[i + 1];
      if (pairs[first | (second << 8)] != 0) {
        for (uint8_t index : c.by_first[first]) {
          const Literal& l = c.literals[index];
          if (literal_at(text, i, l)) places[l.rule].push_back({i, index});
        }
      }
      first = second;
    }
  };
  size_t block = 0;
  if (c.block_filter) {
    // A literal starting at s has its anchor in [s, s + anchor_reach].
    for (; block + 17 <= n; block += 16) {
      if (block_has_anchor(p + block)) test(block - std::min(block, c.anchor_reach), block + 16);
    }
  }
  test(block - std::min(block, c.anchor_reach), n);
  return places;
}

bool is_base64(unsigned char ch) {
  return is_alnum(ch) || ch == '+' || ch == '/' || ch == '=';
}

// Whether text[begin, end) is one line of base64 key material: optional
// blanks, base64 characters, optional blanks or a carriage return. Adds the
// number of base64 characters to *real.
bool is_key_line(std::string_view text, size_t begin, size_t end, size_t* real) {
  size_t i = begin;
  while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
  size_t body = i;
  while (i < end && is_base64(static_cast<unsigned char>(text[i]))) ++i;
  size_t found = i - body;
  while (i < end && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  if (found == 0 || i != end) return false;
  *real += found;
  return true;
}

// A lone END line at `at`: the key lines right before it and the END line
// become one marker. The end of the previous match (`floor`) counts as the
// start of a line, as the marker that replaces it is no key material on a
// second run. Nothing when no key material precedes the END line, so a
// second run finds nothing more.
bool lone_key_end(std::string_view text, size_t at, size_t floor, const Compiled& c, Match* m) {
  re2::StringPiece end_line;
  if (!c.key_end || !c.key_end->Match(re2::StringPiece(text.data(), text.size()), at, text.size(),
                                      RE2::ANCHOR_START, &end_line, 1)) {
    return false;
  }
  size_t end = at + end_line.size();
  // Key text on the END line's own line, also with escaped line breaks
  // ("\n" in a JSON string).
  size_t start = at;
  size_t real = 0;
  while (start > floor &&
         (is_base64(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '\\')) {
    --start;
    if (text[start] != '\\') ++real;
  }
  size_t line_start = start;
  while (line_start > floor && (text[line_start - 1] == ' ' || text[line_start - 1] == '\t')) {
    --line_start;
  }
  if (line_start == floor || text[line_start - 1] == '\n') {
    // Whole lines of key material above; text[top - 1] is the line feed
    // that ends the line above.
    for (size_t top = line_start; top > floor;) {
      size_t line_end = top - 1;
      size_t begin = line_end;
      while (begin > floor && text[begin - 1] != '\n') --begin;
      if (!is_key_line(text, begin, line_end, &real)) break;
      top = begin;
      start = begin;
      while (start < line_end && (text[start] == ' ' || text[start] == '\t')) ++start;
    }
  }
  if (real == 0) return false;
  *m = {start, start, end};
  return true;
}

bool match_at(const Rule& rule, const RE2* re, std::string_view text, const Place& place,
              const Literal& literal, size_t floor, const Compiled& c, Match* m) {
  switch (rule.kind) {
    case Kind::aws_key_id: {
      size_t at = place.pos;
      if (at < floor || text.size() - at < 20 || text.compare(at, 4, literal.text) != 0) {
        return false;
      }
      if (at > 0 && is_alnum(static_cast<unsigned char>(text[at - 1]))) return false;
      for (size_t k = 4; k < 20; ++k) {
        unsigned char ch = static_cast<unsigned char>(text[at + k]);
        if (!is_upper(ch) && !is_digit(ch)) return false;
      }
      if (at + 20 < text.size() && is_alnum(static_cast<unsigned char>(text[at + 20]))) {
        return false;
      }
      *m = {at, at, at + 20};
      return true;
    }
    case Kind::private_key:
      if (literal.text[5] == 'E') return lone_key_end(text, place.pos, floor, c, m);
      break;
    case Kind::expression:
      break;
  }
  if (re == nullptr) return false;
  for (int offset : rule.offsets) {
    if (offset < 0 && place.pos < static_cast<size_t>(-offset)) continue;
    size_t start = place.pos + offset;
    if (start < floor) continue;
    re2::StringPiece groups[2];
    int count = rule.keep_first_group ? 2 : 1;
    if (re->Match(re2::StringPiece(text.data(), text.size()), start, text.size(), RE2::ANCHOR_START,
                  groups, count)) {
      size_t end = start + groups[0].size();
      size_t from = rule.keep_first_group ? start + groups[1].size() : start;
      *m = {start, from, end};
      return true;
    }
  }
  return false;
}

// The text with each [from, end) replaced by the marker.
std::string splice(std::string_view text, const std::vector<Match>& matches) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const Match& m : matches) {
    out.append(text.substr(at, m.from - at));
    out.append(kMarker);
    at = m.end;
  }
  out.append(text.substr(at));
  return out;
}

// Moves the places of a later rule to their positions after the splice;
// those that overlapped a replaced stretch are gone.
void move_places(std::vector<Place>& places, const std::vector<Match>& matches, const Compiled& c) {
  size_t j = 0;
  long shift = 0;
  size_t kept = 0;
  for (const Place& place : places) {
    while (j < matches.size() && matches[j].end <= place.pos) {
      shift +=
          static_cast<long>(kMarker.size()) - static_cast<long>(matches[j].end - matches[j].from);
      ++j;
    }
    size_t len = c.literals[place.literal].text.size();
    if (j < matches.size() && matches[j].from < place.pos + len) continue;
    places[kept++] = {static_cast<size_t>(static_cast<long>(place.pos) + shift), place.literal};
  }
  places.resize(kept);
}

}  // namespace

std::string bm_redact_secrets(std::string_view text) {
  if (text.empty()) return {};
  const Compiled& c = compiled();
  const std::vector<Rule>& all = rules();
  std::vector<std::vector<Place>> places = find_places(text, c);
  // The input is copied only when nothing is replaced; otherwise each rule
  // that replaces something writes the next text.
  std::string out;
  std::string_view current = text;
  std::vector<Match> matches;
  for (size_t r = 0; r < all.size(); ++r) {
    if (places[r].empty()) continue;
    matches.clear();
    size_t floor = 0;
    for (const Place& place : places[r]) {
      Match m;
      if (match_at(all[r], c.re[r].get(), current, place, c.literals[place.literal], floor, c,
                   &m)) {
        matches.push_back(m);
        floor = m.end;
      }
    }
    if (matches.empty()) continue;
    out = splice(current, matches);
    current = out;
    for (size_t later = r + 1; later < all.size(); ++later) move_places(places[later], matches, c);
  }
  return current.data() == text.data() ? std::string(text) : std::move(out);
}
